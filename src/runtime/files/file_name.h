#pragma once

#include <string>
#include <string_view>

namespace peldron {

// The name on disk of the bare file name `name`: upper case, with a dot
// inserted before the ninth character of a name that has none, and at most
// three characters after the dot (more are dropped). Raises 52 for an
// empty name and 64 for a name that breaks the rules: a control byte, one
// of " * + , / : ; < = > ? [ ] |, a leading dot, or a second dot.
std::string normaliseName(std::string_view name);

}  // namespace peldron
