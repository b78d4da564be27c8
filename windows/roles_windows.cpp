// Windows roles as they exist so far. STAND-INS, to be replaced: the
// service application by the service host, the main form by the tray
// window. Until then the tray mode is a bare message loop that runs until
// WM_QUIT or Ctrl-C, with the proxy running in the process.
#include <cstdio>

#include "control/Application.h"
#include "control/Roles.h"

void CreateServiceObject() {}

void RunServiceApplication() {
    std::fprintf(stderr, "%s: the service switches are not supported by this build\n",
                 Application.Title.c_str());
}

void CreateMainForm() {}

void DestroyMainForm() {}
