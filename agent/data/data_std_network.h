#pragma once

#include <string>
#include <string_view>

#include "common/data.h"

// Parsers of the network traffic collector, separate from the file reading so they can be tested
// and fuzzed on plain text.
namespace data {

// Fills `Interface` and `Combined` of `net` from the text of /proc/net/dev and returns the name of
// the first listed interface that is not a loopback one (the fallback for the MAC address), or
// empty text when there is none.
std::string parseNetDev(std::string_view text, common::DataNetwork& net);

// Sets the IPv4 octet totals from the IpExt lines of /proc/net/netstat.
void parseNetstat(std::string_view text, common::DataNetworkIp46& ip);

// Sets the IPv6 octet totals from the Ip6InOctets and Ip6OutOctets lines of /proc/net/snmp6.
void parseSnmp6(std::string_view text, common::DataNetworkIp46& ip);

}  // namespace data
