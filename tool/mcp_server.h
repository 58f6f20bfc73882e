// vellix-lite's MCP server: JSON-RPC 2.0 over a pair of streams, one message
// per line, protocol version "2024-11-05", one tool named "vellix" that runs
// the command line of commands.h in-process.
//
// Requests are answered side by side by a small pool of threads, each reply
// written as one whole line and flushed at once, in the order they are done;
// a request whose notifications/cancelled comes before it has started is
// dropped unanswered. Every other request gets exactly one reply line;
// notifications
// (messages without an "id", whatever their method) get none. A
// "tools/call" whose params._meta holds a "progressToken" also gets a
// notifications/progress line with that token when its command starts
// (progress 0) and when it has ended (progress 1), both with total 1, before
// its reply. A message may be spread over several lines: lines are gathered
// until they hold one complete JSON value, and only a value that can never
// become complete is answered as a parse error.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace vlite {

// Serves until `in` ends and every request read has been answered. A
// message left incomplete at the end gets its parse error reply.
void serveMcp(std::istream& in, std::ostream& out);

// Writes one line, without its line break, to whoever sent the message.
using LineWriter = std::function<void(const std::string& line)>;

// The reply to one decoded message, without a line break; nullopt for a
// notification. Lines the message brings before its reply (progress) go to
// `write` as they come.
std::optional<std::string> answerMcpMessage(const boost::json::value& message,
                                            const LineWriter& write);

}  // namespace vlite
