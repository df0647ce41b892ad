#pragma once

#include <string>

namespace gateway {

// The URL with any user name and password of its authority removed: the name of a store in
// messages, self-metrics and its queue's directory.
std::string UrlWithoutCredentials(const std::string& url);

// The name of a store's queue directory: its host, port and path made safe for a file name, so an
// operator can tell which store it serves, and a short hash of the URL without credentials, so two
// stores never share one.
std::string QueueDirName(const std::string& url);

}  // namespace gateway
