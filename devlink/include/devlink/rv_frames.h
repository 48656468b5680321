// Request frames of the device protocol, built into a caller's buffer: no allocation, no I/O.
// A frame begins with its whole length, in two bytes little-endian or (the update tool after
// its retry) in one byte.
#pragma once

#include "devlink/h86_file.h"

#include <cstddef>
#include <cstdint>

namespace rvframe {

// Longest frame built here: a RAM block of H86_BLOCK_MAX data bytes in the two-byte form.
constexpr std::size_t kMaxFrame = H86_BLOCK_MAX + 8;
// Most image bytes of one flash block.
constexpr std::size_t kFlashPayloadMax = 250;

// 8-bit sum of `length` bytes.
std::uint8_t CheckSum(const std::uint8_t* bytes, std::size_t length);

// Length field, command, `count` parameter bytes and, with `checkByte`, the sum of all of
// them. Returns the frame's length.
std::size_t BuildRequest(std::uint8_t* out, bool oneByteLength, std::uint8_t command,
                         const std::uint8_t* params, std::size_t count, bool checkByte);

// DownloadBlock, RAM form: length, 03, count, address (bits 23-16, 15-8, 7-0), data, check
// byte. With `wrapAddress` the address is taken modulo 0x200000 (the update tool's form).
std::size_t BuildRamBlock(std::uint8_t* out, const H86Block& block, bool oneByteLength,
                          bool wrapAddress);

// DownloadBlock, flash form: length, 03, payload (at most kFlashPayloadMax bytes), no check
// byte.
std::size_t BuildFlashBlock(std::uint8_t* out, const std::uint8_t* payload, std::size_t count,
                            bool oneByteLength);

} // namespace rvframe
