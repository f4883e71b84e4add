// The speaker the tone player drives.
//
// speakerStart() picks one backend for the run: the PC-speaker input
// device when one is present and writable, else the console tone ioctl
// when standard output is a Linux virtual console, else none. A missing
// speaker is never an error; the tones then keep their timing in silence.
#pragma once

#include <cstdint>

namespace peldron {

// Sounds the pitch 1,193,180 / `divisor` Hz, or silences the speaker for a
// divisor of 0. `atNs` is the monotonic instant the schedule meant it for
// (the call comes at that instant or right after it). Called with the tone
// player's lock held, so calls never overlap.
using SpeakerOutput = void (*)(uint16_t divisor, int64_t atNs);

// The backend in use; nullptr when there is no speaker. A test puts a
// recorder here; change it only while no tone plays (before the first tone
// or after tonesShutdown()).
extern SpeakerOutput speaker;

// Chooses the backend. Opens only character devices and never asks for
// privileges; keeps the chosen device open until speakerStop().
void speakerStart();

// Silences the speaker and closes its device; `speaker` becomes nullptr.
void speakerStop();

// Silences the speaker from a signal handler: only async-signal-safe work.
void speakerSilenceFromSignal();

}  // namespace peldron
