// Duplicate filter: the last sequence number heard from each recent sender.
#pragma once

inline constexpr unsigned MAX_SEQNOS = 16;

// 1 if the packet buffer's frame repeats the last one from its sender
// within the last 20 seconds.
int mac_sequence_is_duplicate();
// Records the packet buffer's sender and sequence number.
void mac_sequence_register_seqno();
