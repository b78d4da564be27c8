// The control socket: where a command on the same machine asks the running
// proxy for its status (`tarnwick status`). It serves reports only; nothing
// that arrives on it changes the proxy. A request is one short line ("text"
// or "json"), the answer the report, then the socket closes.
//
// It is kept small and safe: a request longer than a line is refused, and a
// peer that sends nothing, or takes the answer too slowly, is dropped after
// a few seconds; one thread serves one peer at a time, so no peer can hold
// up the proxy, only the next status request.
//
// POSIX: a local (AF_UNIX) socket at the path of the ControlSocket setting,
// mode 0660 and, where the group exists, the group tarnwick, so that root
// and the group's members may ask.
#pragma once

#include <functional>
#include <memory>
#include <string>

// The report for one request: `json` true for the JSON form.
using TStatusAnswer = std::function<std::string(bool json)>;

class TControlSocket {
public:
    TControlSocket();
    ~TControlSocket();  // closes it
    TControlSocket(const TControlSocket&) = delete;
    TControlSocket& operator=(const TControlSocket&) = delete;

    // Listens at `path` (replacing a stale socket left there, but not one a
    // running proxy answers on) and serves requests with `answer` on a thread
    // of its own. Throws EIdException naming the path and the system's words.
    void Open(const std::string& path, TStatusAnswer answer);
    // Stops serving and removes the socket.
    void Close();
    const std::string& Path() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where the socket is for the ControlSocket setting `setting`: the setting
// itself, except that its default stands for control.sock in the store's
// own folder for a proxy run with settings of its own
// (TARNWICK_REGISTRY_ROOT, PrivateStoreFolder), so that such a proxy and
// the `tarnwick status` run beside it meet there.
std::string ControlSocketPath(const std::string& setting);

// The `tarnwick status` command: asks the proxy at `path` and writes its
// answer to standard output. 0 when the proxy answered; otherwise a line on
// standard error that says no proxy answers there and why, and 1.
int RunStatusCommand(const std::string& path, bool json);
