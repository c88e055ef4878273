#pragma once

// The gates every request of the helper passes before it leaves: which origins a URL may
// reach with which method, the headers a script may not set, the session headers the helper
// adds itself, and the session a service answer carries, taken out before a script sees it.
// Pure functions over the network record; no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/net/net.h"
#include "url/url.h"

namespace tg::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The endpoint of a parsed URL: none without a host or a port (explicit or the default).
[[nodiscard]] std::optional<Endpoint> endpoint_of(const Url& url);

// Nothing when `url` may reach `endpoint`, else the refusal text.
[[nodiscard]] std::optional<std::string> check_reached_host(const Url& url,
                                                            const Endpoint& endpoint);

// Nothing when the helper may send `method` to `url`, else the refusal (no "fetch: " prefix).
[[nodiscard]] std::optional<std::string> check_fetch_url(const Net& net, const Url& url,
                                                         std::string_view method);

// Whether `path` is one of the session doors the helper's own sign-in operations ask, in any
// reading a server may give it when it routes: escapes decoded, "\" as "/", empty, "." and ".."
// segments resolved, letters in either case, trailing "/" characters aside.
[[nodiscard]] bool is_session_door(std::string_view path);

// The refusal of a door asked through fetch, naming the path as given.
[[nodiscard]] std::string session_door_refusal(std::string_view path);

// Whether `method` is an HTTP method token.
[[nodiscard]] bool is_method_token(std::string_view method);

// The script's headers as they go out: names lowered, each pair one line, or the refusal text
// (with its "fetch: " prefix).
[[nodiscard]] Result<HeaderList> script_headers(const HeaderList& given);

// Puts the session headers in, replacing any already there. The id is the caller's to
// cleanse once the request is formed.
void add_session_headers(HeaderList& headers, const std::optional<std::string>& session_id);

// What a service answer carried in its "sessionToken" member.
struct TakenSession {
  std::string rewritten;             // the answer without the member, compact JSON; empty when
                                     // the answer is withheld whole
  std::optional<std::string> id;     // the id when it has a session id's shape
  std::optional<std::string> fault;  // else why it is unusable
};

// None when the answer carries no session (the common case: two byte scans, for the member's
// name written plainly or with an escaped letter), else the answer rewritten without it. An
// answer that names the member but is not a JSON object is withheld: nothing of it is kept,
// and the fault says why.
[[nodiscard]] std::optional<TakenSession> take_session_token(std::string_view body);

// Overwrites the text's bytes before it is let go.
void cleanse(std::string& secret) noexcept;

}  // namespace tg::net
