// What the proxy reports of itself when asked: its listeners, when it last
// started and applied settings, the totals since the process began and one
// entry per live session. Rendered two ways from the same figures: lines
// for an operator (`tarnwick status`) and JSON for programs and for the
// front ends that draw a window from it (`tarnwick status --json`, the
// Windows tray's list of connections). The figures come from the
// controller (TDMProxy::Status); nothing here looks at a server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/SessionTable.h"

struct TStatusListener {
    std::string Address;  // numeric, without brackets; "*" for every interface
    int Port = 0;
};

struct TProxyStatus {
    using Time = std::chrono::system_clock::time_point;
    bool Listening = false;
    std::vector<TStatusListener> Listeners;
    Time ProcessStarted{};          // when the controller was made: the totals count from here
    std::optional<Time> LastStart;  // the proxy's last start that listened
    std::optional<Time> LastApply;  // the last apply of settings
    TIdSessionSnapshot Sessions;
};

// The text: a line on the listeners, one on the times, one on the totals,
// then one line per live session, for example
//   session 7 client=192.0.2.7:51234 user="alice" target="news.example.com:563"
//   address=198.51.100.5 state=relaying from_client=120 to_client=48213 age=12.345
//   client_tls=- server_tls="TLSv1.3 TLS_AES_256_GCM_SHA384"
// (one line). Client texts are quoted as in the connection log.
std::string StatusText(const TProxyStatus& status);

// The same as one JSON object:
//   {"listening": true, "listeners": [{"address": "*", "port": 119}],
//    "process_started": "...Z", "last_start": "...Z", "last_apply": null,
//    "totals": {"sessions": 12, "failed_logins": 1, "bytes_from_clients": 120,
//               "bytes_to_clients": 48213, "refusals": {"not in ClientAllowList": 2}},
//    "sessions": [{"id": 7, "client_address": "192.0.2.7", "client_port": 51234,
//                  "user": "alice", "target_host": "news.example.com", "target_port": 563,
//                  "address": "198.51.100.5", "state": "relaying", "from_client": 120,
//                  "to_client": 48213, "started": "...Z", "age": 12.345,
//                  "client_tls": null,
//                  "server_tls": {"version": "TLSv1.3", "cipher": "TLS_AES_256_GCM_SHA384"}}]}
// Times are UTC as in the connection log; a value not known yet is null
// (user, target and address before a login). Bytes of a client's text
// outside printable ASCII are written as \u00XX escapes, so the document
// is valid UTF-8 whatever a newsreader sent.
std::string StatusJson(const TProxyStatus& status);
