// The firewall rule through INetFwPolicy2: no command line is built, so the
// program path needs no quoting. What the service's rule holds is decided in
// ServiceFirewallRule, and only applied here.
#include "service/FirewallRule.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "service/ServiceApplication.h"

// Adds, updates and removes firewall rules by name through the firewall's COM objects. Each public
// operation that touches the firewall enters COM on the calling thread, opens the rule collection
// with OpenRules and works on that, so nothing is held between calls. Adding first clears the name
// with RemoveAll, then fills a fresh rule object and hands it to the collection; updating edits
// the rule it finds in place. Failures come back as false with a sentence built by Failure. The
// assertions here tie the header's plain constants to the values in netfw.h, so that callers need
// not include it.
static_assert(kFirewallDomain == long{NET_FW_PROFILE2_DOMAIN} &&
              kFirewallPrivate == long{NET_FW_PROFILE2_PRIVATE} &&
              kFirewallPublic == long{NET_FW_PROFILE2_PUBLIC} &&
              kFirewallEveryProfile == long{NET_FW_PROFILE2_ALL});
static_assert(kFirewallTcp == long{NET_FW_IP_PROTOCOL_TCP});

namespace {

// Owns one COM interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        // The pointer is still null when the call meant to fill it failed or was never made.
        if (p_) p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // For calls that store a reference already counted for the caller. Use it only while the
    // pointer is null: an earlier pointer would be overwritten without its Release.
    T** Out() { return &p_; }
    void** OutVoid() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
public:
    // Copies the text by length, so the BSTR does not depend on the string passed in, which may be
    // a temporary.
    explicit Bstr(const std::wstring& text)
        : b_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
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
        // Each successful CoInitializeEx needs its own CoUninitialize, including S_FALSE for a
        // thread already initialized in this mode. A refused mode change is a failure code and
        // must not be balanced, or the thread's other user would lose COM.
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

// Joins the step, the code and the system's text where there is one: "Adding the firewall rule"
// with 0x80070005 gives "Adding the firewall rule failed with error 0x80070005", followed by the
// reason in parentheses.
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
    HRESULT hr = ::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(INetFwPolicy2), policy.OutVoid());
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
        // Declared inside the loop so that each pass starts with a null pointer and releases the
        // rule found by the pass before.
        ComPtr<INetFwRule> existing;
        // A failed lookup is the normal way out: no rule of that name is left, or there was none
        // to begin with.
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

TFirewallRule ServiceFirewallRule(const std::wstring& name, const std::wstring& program, int port,
                                  bool publicProfile) {
    TFirewallRule rule;
    rule.name = name;
    rule.description = L"Lets newsreaders on the network reach the Tarnwick proxy.";
    rule.grouping = L"Tarnwick";
    rule.program = program;
    rule.protocol = kFirewallTcp;
    rule.localPorts = std::to_wstring(port);
    // Domain and Private give 0x1 | 0x2 = 0x3; with the Public profile the mask is 0x7.
    rule.profiles = kFirewallDomain | kFirewallPrivate | (publicProfile ? kFirewallPublic : 0);
    return rule;
}

bool AddFirewallRule(const TFirewallRule& wanted, std::string& error) {
    // Must be declared before the COM pointers. Locals are destroyed in reverse order, so the
    // interfaces are released while COM is still initialized.
    ComScope com;
    ComPtr<INetFwPolicy2> policy;
    ComPtr<INetFwRules> rules;
    if (!OpenRules(policy, rules, error)) return false;
    // A reinstallation from another folder replaces the old rule.
    if (!RemoveAll(rules.get(), wanted.name, error)) return false;

    // This object stands apart from the firewall until Add, so a setter that fails below leaves no
    // half-filled rule in the collection.
    ComPtr<INetFwRule> rule;
    HRESULT hr = ::CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                    rule.OutVoid());
    if (FAILED(hr)) {
        error = Failure("Creating a firewall rule", hr);
        return false;
    }
    const Bstr bname(wanted.name);
    const Bstr bprogram(wanted.program);
    const Bstr description(wanted.description);
    const Bstr grouping(wanted.grouping);
    // The firewall writes "any port" as an asterisk, while TFirewallRule writes it as an empty
    // string.
    const Bstr ports(wanted.localPorts.empty() ? std::wstring(L"*") : wanted.localPorts);
    struct Step {
        const char* what;
        HRESULT hr;
    };
    // The protocol comes before the port: a port needs TCP or UDP.
    const Step steps[] = {
        {"Naming the firewall rule", rule->put_Name(bname)},
        {"Describing the firewall rule", rule->put_Description(description)},
        {"Grouping the firewall rule", rule->put_Grouping(grouping)},
        {"Setting the program of the firewall rule", rule->put_ApplicationName(bprogram)},
        {"Setting the protocol of the firewall rule", rule->put_Protocol(wanted.protocol)},
        {"Setting the port of the firewall rule", rule->put_LocalPorts(ports)},
        {"Setting the direction of the firewall rule", rule->put_Direction(NET_FW_RULE_DIR_IN)},
        {"Setting the action of the firewall rule", rule->put_Action(NET_FW_ACTION_ALLOW)},
        {"Setting the profiles of the firewall rule", rule->put_Profiles(wanted.profiles)},
        {"Enabling the firewall rule", rule->put_Enabled(VARIANT_TRUE)},
    };
    // The setters have all run by now, in the order listed, while the array was being initialized.
    // A failure did not stop the later ones; this loop reports the first and keeps the rule from
    // being added.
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

bool UpdateFirewallRule(const std::wstring& name, int port, std::string& error) {
    ComScope com;
    ComPtr<INetFwPolicy2> policy;
    ComPtr<INetFwRules> rules;
    if (!OpenRules(policy, rules, error)) return false;
    const Bstr bname(name);
    ComPtr<INetFwRule> rule;
    // A failed lookup is taken as "no such rule", which is success and leaves error untouched.
    if (FAILED(rules->Item(bname, rule.Out())) || !rule.get()) return true;
    const std::wstring wanted = std::to_wstring(port);
    BSTR current = nullptr;
    // The comparison is of text: with port 119 a rule for "119" is left alone, while one for
    // "119,563" is set to "119". The order of the conditions matters, since current is filled by
    // the first and must not be null in the last. A port list that cannot be read counts as
    // different and is written anew.
    const bool same = SUCCEEDED(rule->get_LocalPorts(&current)) && current && wanted == current;
    ::SysFreeString(current);
    if (!same) {
        const Bstr ports(wanted);
        HRESULT hr = rule->put_Protocol(kFirewallTcp);
        if (SUCCEEDED(hr)) hr = rule->put_LocalPorts(ports);
        if (FAILED(hr)) {
            error = Failure("Setting the port of the firewall rule", hr);
            return false;
        }
    }
    long profiles = 0;
    // Only the exact value for every profile is narrowed. A mask of 0x7, which ServiceFirewallRule
    // gives when the Public profile was asked for, stays as it is.
    if (SUCCEEDED(rule->get_Profiles(&profiles)) && profiles == kFirewallEveryProfile) {
        const HRESULT hr = rule->put_Profiles(kFirewallDomain | kFirewallPrivate);
        if (FAILED(hr)) {
            error = Failure("Setting the profiles of the firewall rule", hr);
            return false;
        }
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
