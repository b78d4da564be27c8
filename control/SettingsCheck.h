// The result of reading and checking every setting before any of them is
// applied: the options read, and every problem found (not just the first),
// each naming the setting and, where the platform keeps settings in a
// file, the file and line. A start or reload applies the options only when
// there is no problem; warnings (a name that is no setting) are reported
// and stop nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/TarnwickOptions.h"
#include "net/IdException.h"
#include "net/tls.h"

struct TSettingProblem {
    std::string Setting;  // the setting's name; empty: the store as a whole
    std::string Place;    // "FILE:LINE" or "FILE"; empty: none to name
    std::string Message;  // the setting's own message, naming it

    // "FILE:LINE: message", or the message alone.
    std::string Text() const;
};

struct TSettingsCheck {
    TTarnwickOptions Options;  // valid only when Problems is empty
    // The certificate for TLS from newsreaders, loaded by the check when
    // the options ask for it (null otherwise).
    std::shared_ptr<tls::ServerCredentials> ClientTls;
    std::vector<TSettingProblem> Problems;
    std::vector<TSettingProblem> Warnings;
};

// Raised by a start or reload whose check found problems; what() is every
// problem's text, one per line.
class ESettingsError : public EIdException {
public:
    explicit ESettingsError(std::vector<TSettingProblem> problems);
    const std::vector<TSettingProblem>& Problems() const { return problems_; }

private:
    std::vector<TSettingProblem> problems_;
};
