#pragma once
// What the player and voice halves of the sequencer share.

#include "sound/seq.hpp"

namespace km {

// Track 0 running at `start`, behind the multi-track header when there is one, which allocates
// the tracks it names; all other track slots empty.
void open_first_tracks(SeqPlayer& player, u64 start);

// The track's voices lose their owner and enter the release phase at priority 1; the list
// empties.
void release_track_voices(Sequencer& sequencer, SeqTrack& track);

// The player's and track's volume, pitch, pan and modulation go to the track's voices.
void update_track_voices(Sequencer& sequencer, const SeqPlayer& player, const SeqTrack& track);

// Envelopes, sweeps, modulation, level, pan and step of every active voice.
void update_voices(Sequencer& sequencer);

}  // namespace km
