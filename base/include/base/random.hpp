// Random bytes from the kernel's generator, for identifiers and keys.
//
//   unsigned char key[16];
//   if (auto filled = base::fill_random(key); !filled) fatal("no random bytes: " + filled.error().message());
//
// Blocks only until the generator is seeded at boot; an interrupted call is retried.
#pragma once

#include <expected>
#include <span>
#include <system_error>

namespace base {

// Fills all of `out`, or fails with the system's error (the generator is unavailable, say).
std::expected<void, std::error_code> fill_random(std::span<unsigned char> out);

}  // namespace base
