// UTF-8 text (the program's own strings) to UTF-16 (the Win32 API's) and back.
#pragma once

#include <cstddef>
#include <string>

std::wstring Widen(const std::string& s);
std::string Narrow(const wchar_t* s, std::size_t length);
std::string Narrow(const std::wstring& s);
