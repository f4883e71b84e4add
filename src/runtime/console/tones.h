// Tones: a queue of at most 38 entries played in the background.
//
// The timing follows a fixed schedule: a player step is 2048 / 1,193,180 s,
// a tone of d clock ticks lasts round(22 d) * 3 / 2 steps, and the tones of
// one play follow each other on the step grid with no gap. All time comes
// from the monotonic clock of the `os` table, so a test that replaces
// os.clockGettime and os.sleepUntil runs every wait instantly. A thread
// switches the speaker (see speaker.h) at the scheduled instants; there is
// none while no speaker is present.
#pragma once

#include <cstdint>

namespace peldron {

// The length in player steps of a tone of `duration` clock ticks:
// round(22 d) units and half as many again, capped at 65,535; 0 for a
// duration under 1/44 tick, which sounds nothing. Raises 5 for a negative
// duration (minus zero included) or one that rounds above 65,535 ticks, 6
// when it does not round to a 32-bit integer. Reads no clock.
uint32_t stepsFor(float duration);

// Queues one tone of `frequency` Hz for `duration` clock ticks and returns
// once it is queued: stepsFor(duration), then the waits. It first waits until at most one entry is
// waiting and the sounding tone has at most one step left, then for room in the queue. Raises 5 for
// a negative duration (minus zero included) or a duration that rounds above 65,535 ticks, 6 when
// the duration does not round to a 32-bit integer; after the waits, 5 for a frequency from 1 to 36
// or below 0. A duration of 0 silences everything; one under 1/44 tick does nothing; a frequency of
// 0 is a silent pause.
void soundTone(int16_t frequency, float duration);

// Silences the speaker at once and empties the queue.
void stopTones();

// 2000 Hz for one tick, after every file open.
void confirmBeep();
// 13 rising tones at the normal end of a run: 500 Hz to 2900 Hz, one tick
// each.
void closingSweep();

// Silences everything, stops the player thread and joins it. Called at the
// end of the run (and, should that be missed, at exit); tones may start
// again after it, with a new try at a thread.
void tonesShutdown();

// The player's state at the present moment of the monotonic clock.
struct ToneQueueState {
  bool running = false;
  int waiting = 0;         // entries queued and not yet started
  uint32_t stepsLeft = 0;  // of the sounding tone
};
ToneQueueState toneQueueState();

}  // namespace peldron
