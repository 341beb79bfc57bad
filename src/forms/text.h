/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>

// The catalogue's texts are code page 932; the forms give UTF-8. A byte
// that is no code page 932 text becomes '?'.
std::string CatalogueTextToUtf8(const char* text);
