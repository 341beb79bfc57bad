/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>

// Code page 932 without iconv, for a libc that has no such converter: the
// double-byte characters' code points (generated: tools/make_cp932_table.py),
// lead bytes 0x81-0x9F and 0xE0-0xFC by trail bytes 0x40-0xFC, 0 for none.
extern const std::uint16_t CP932_DOUBLE_BYTE[60 * 189];

// The text as UTF-8; a byte that is no code page 932 text becomes '?', as
// iconv's conversion has it.
std::string Cp932ToUtf8(const char* text);
