// How a host and its port are written together in messages and log lines:
// "news.example.com:119", "192.0.2.7:119", and an IPv6 address in brackets,
// "[2001:db8::1]:119", so that its own colons do not run into the port's.
#pragma once

#include <string>
#include <string_view>

// A host holding a ':' (an IPv6 address) is put in brackets.
std::string HostPortText(std::string_view host, int port);
