// The bytes of one datagram from hex text: plain hex (as kivtool_parse_hex
// takes it), an xxd dump, or tcpdump -X's dump of one packet (its UDP
// payload). 0, or -1 with a message in err.
#pragma once

#include <string>

int kivtool_read_hex_dump(const std::string &text, std::string &out, std::string &err);
