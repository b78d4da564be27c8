// Whether the proxy asks a news server for STARTTLS on a port that does not
// start TLS at once: never, when the server offers it, or always (a server
// without it gets no login). Its own header, so that the settings can name
// it without the whole front end.
#pragma once

enum class TStartTls { kOff, kPrefer, kRequire };
