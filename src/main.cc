#include "run/run.h"

int main() {
  return peldron::runPeldron();
}
