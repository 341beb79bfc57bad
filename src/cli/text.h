#pragma once

#include <string>

// The catalogue's texts are code page 932; terminals want UTF-8.
std::string Cp932ToUtf8(const char* text);
