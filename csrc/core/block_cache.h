// A cache of large freed blocks for the storage of the core, so that a state freed by one op is
// handed to the next op of the same size instead of going back to the system (whose fresh pages
// each fault in on first touch).
//
// Blocks of at least kMinCachedBytes are kept, grouped by size class (four classes per power of
// two), up to a bound on the bytes held; past the bound the blocks of the largest classes go back
// first (the oldest of a class first). The cache is released when the machine runs short of
// memory, when an allocation fails, and at exit.
// PYTAVLO_BLOCK_CACHE=0 in the environment turns it off (every block then comes from and goes back
// to the C library), PYTAVLO_BLOCK_CACHE_MB sets the bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavlo {

// 64-byte aligned memory of at least `nbytes` bytes (a block of `*capacity` bytes), never null
// (std::bad_alloc).
void* block_alloc(size_t nbytes, size_t* capacity);
// Gives back a block of block_alloc with the capacity it reported.
void block_free(void* p, size_t capacity);
// The owner of a storage's memory that gives the block back when the last holder lets go, and the
// test for such an owner (memory the core allocated itself, not borrowed from an array or capsule).
std::shared_ptr<void> block_owner(void* p, size_t capacity);
bool is_block_owner(const std::shared_ptr<void>& owner);

struct BlockCacheStats {
  bool enabled = false;
  uint64_t hits = 0, misses = 0;
  size_t cached_bytes = 0, cached_blocks = 0, limit_bytes = 0;
};
BlockCacheStats block_cache_stats();
// Frees every cached block.
void block_cache_release();
// Turns the cache on or off (off also releases it); returns the previous setting.
bool block_cache_set_enabled(bool on);
// The refusal of a PYTAVLO_BLOCK_CACHE_MB that is no whole number of MiB, empty for a setting read
// (the core's import raises it).
const std::string& block_cache_refusal();

}  // namespace tavlo
