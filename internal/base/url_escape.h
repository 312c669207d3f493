#pragma once
// Percent-encoding of URL parts the way Go's net/url writes them, for the
// peers that compare or sign what we send. Pure and thread-safe.

#include <string>
#include <string_view>

namespace tavrin::base {

// Go's url.QueryEscape: unreserved bytes stay, a space becomes "+", every
// other byte "%XX" (upper-case hex).
std::string query_escape(std::string_view s);
// Go's url.PathEscape (one path segment): unreserved bytes and "$&+:=@" stay.
std::string path_segment_escape(std::string_view s);
// Go's URL.EscapedPath for a decoded path: unreserved bytes and "$&+,/:;=@"
// stay, so "/" is kept.
std::string path_escape(std::string_view path);

}  // namespace tavrin::base
