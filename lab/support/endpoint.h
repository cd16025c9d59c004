// "ADDR:PORT" arguments of the lab commands.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <string>

namespace kivlab {

// Parses dotted IPv4 and a port 0..65535; false for anything else.
inline bool parse_endpoint(const char *text, sockaddr_in *out) {
    std::string s(text);
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 == s.size())
        return false;
    char *end = nullptr;
    long port = strtol(s.c_str() + colon + 1, &end, 10);
    if (*end || port < 0 || port > 65535)
        return false;
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

} // namespace kivlab
