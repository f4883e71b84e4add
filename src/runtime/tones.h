// Tones: a queue of at most 38 entries played by a background thread.
#pragma once

#include <cstdint>

namespace peldron {

// Queues one tone of `frequency` Hz for `duration` clock ticks and returns
// once it is queued (it may first wait for the tones before it). Raises 5
// for a negative duration, a duration that rounds above 65,535 ticks, or a
// frequency from 1 to 36 or below 0; 6 when the duration does not fit a
// 32-bit integer. A duration of 0 silences everything.
void soundTone(int16_t frequency, float duration);

// Silences the speaker at once and empties the queue.
void stopTones();

// 2000 Hz for one tick, after every file open.
void confirmBeep();
// 13 rising tones at the normal end of a run.
void closingSweep();

// Stops the player thread and joins it; the speaker is off afterwards.
// Called once at the end of the run; tones may start again after it.
void tonesShutdown();

}  // namespace peldron
