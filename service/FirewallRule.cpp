// The firewall rule through INetFwPolicy2: no command line is built, so the
// program path needs no quoting.
#include "service/FirewallRule.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <cstdio>

#include "service/ServiceApplication.h"

namespace {

// Owns one COM interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_) p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    T** Out() { return &p_; }
    void** OutVoid() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
public:
    explicit Bstr(const std::wstring& text) : b_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { ::SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// COM on the calling thread for the lifetime of the object; a thread that
// has it already in another mode is used as it is.
class ComScope {
public:
    ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

std::string Failure(const char* what, HRESULT hr) {
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = std::string(what) + " failed with error " + code;
    const std::string reason = SystemErrorText(static_cast<DWORD>(hr));
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

// The firewall's rule collection.
bool OpenRules(ComPtr<INetFwPolicy2>& policy, ComPtr<INetFwRules>& rules, std::string& error) {
    HRESULT hr = ::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                    policy.OutVoid());
    if (FAILED(hr)) {
        error = Failure("Opening the firewall policy", hr);
        return false;
    }
    hr = policy->get_Rules(rules.Out());
    if (FAILED(hr)) {
        error = Failure("Reading the firewall rules", hr);
        return false;
    }
    return true;
}

bool RemoveAll(INetFwRules* rules, const std::wstring& name, std::string& error) {
    const Bstr bname(name);
    // Several rules may carry the name; each Remove takes one. Bounded, in
    // case a firewall reports success without removing.
    for (int i = 0; i < 64; ++i) {
        ComPtr<INetFwRule> existing;
        if (FAILED(rules->Item(bname, existing.Out()))) return true;
        const HRESULT hr = rules->Remove(bname);
        if (FAILED(hr)) {
            error = Failure("Removing the firewall rule", hr);
            return false;
        }
    }
    return true;
}

}  // namespace

bool AddFirewallRule(const std::wstring& name, const std::wstring& program, std::string& error) {
    ComScope com;
    ComPtr<INetFwPolicy2> policy;
    ComPtr<INetFwRules> rules;
    if (!OpenRules(policy, rules, error)) return false;
    // A reinstallation from another folder replaces the old rule.
    if (!RemoveAll(rules.get(), name, error)) return false;

    ComPtr<INetFwRule> rule;
    HRESULT hr = ::CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                    rule.OutVoid());
    if (FAILED(hr)) {
        error = Failure("Creating a firewall rule", hr);
        return false;
    }
    const Bstr bname(name);
    const Bstr bprogram(program);
    const Bstr description(L"Lets newsreaders on the network reach the Tarnwick proxy.");
    const Bstr grouping(L"Tarnwick");
    struct Step {
        const char* what;
        HRESULT hr;
    };
    const Step steps[] = {
        {"Naming the firewall rule", rule->put_Name(bname)},
        {"Describing the firewall rule", rule->put_Description(description)},
        {"Grouping the firewall rule", rule->put_Grouping(grouping)},
        {"Setting the program of the firewall rule", rule->put_ApplicationName(bprogram)},
        {"Setting the protocol of the firewall rule", rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)},
        {"Setting the direction of the firewall rule", rule->put_Direction(NET_FW_RULE_DIR_IN)},
        {"Setting the action of the firewall rule", rule->put_Action(NET_FW_ACTION_ALLOW)},
        {"Setting the profiles of the firewall rule", rule->put_Profiles(NET_FW_PROFILE2_ALL)},
        {"Enabling the firewall rule", rule->put_Enabled(VARIANT_TRUE)},
    };
    for (const Step& step : steps) {
        if (FAILED(step.hr)) {
            error = Failure(step.what, step.hr);
            return false;
        }
    }
    hr = rules->Add(rule.get());
    if (FAILED(hr)) {
        error = Failure("Adding the firewall rule", hr);
        return false;
    }
    return true;
}

bool RemoveFirewallRule(const std::wstring& name, std::string& error) {
    ComScope com;
    ComPtr<INetFwPolicy2> policy;
    ComPtr<INetFwRules> rules;
    if (!OpenRules(policy, rules, error)) return false;
    return RemoveAll(rules.get(), name, error);
}
