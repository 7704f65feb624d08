// SEED block cipher (RFC 4269): 128-bit key, 128-bit blocks, 16 rounds.
// Used by the "kvf" FTP variant to frame its command connection and by the
// local-key decryption of tsdemux and mrua, all in electronic code book mode
// over whole 16-byte blocks (a shorter tail is left as it is).
#pragma once
#include <cstdint>

#include "source.zqapi/types.h"

inline constexpr t_zqapi_size def_corvex_seed_block_size = 16;
inline constexpr t_zqapi_size def_corvex_seed_key_size = 16;
inline constexpr t_zqapi_size def_corvex_seed_rounds = 16;

// The expanded key: two 32-bit round keys per round.
struct ts_corvex_seed_key {
  std::uint32_t round_key[2 * def_corvex_seed_rounds];
};

// Expands a 16-byte user key.
void corvex_seed_set_key(ts_corvex_seed_key *key, const unsigned char user_key[16]);
// The fixed base of the local-key options (tsdemux and mrua "-local_key"):
// the content key is this with every byte XORed by the key's low byte.
inline constexpr unsigned char g_corvex_seed_local_base_key[def_corvex_seed_key_size] = {
    0x7A, 0x61, 0x76, 0x65, 0x7A, 0x2D, 0x73, 0x65, 0x65, 0x64, 0x2D, 0x62, 0x61, 0x73, 0x65, 0x31};

// Expands base[i] ^ x for every byte: the content key of the local-key options,
// a fixed base key varied by the low byte of the key the user gives.
void corvex_seed_set_key_xor(ts_corvex_seed_key *key, const unsigned char base[16], unsigned char x);

// One block; in and out may be the same buffer.
void corvex_seed_encrypt_block(const ts_corvex_seed_key *key, const unsigned char in[16], unsigned char out[16]);
void corvex_seed_decrypt_block(const ts_corvex_seed_key *key, const unsigned char in[16], unsigned char out[16]);

// In place over every whole block of data; returns the bytes processed
// (size rounded down to a multiple of 16).
t_zqapi_size corvex_seed_encrypt_ecb(const ts_corvex_seed_key *key, void *data, t_zqapi_size size);
t_zqapi_size corvex_seed_decrypt_ecb(const ts_corvex_seed_key *key, void *data, t_zqapi_size size);
