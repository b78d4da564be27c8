// Whether the proxy asks a news server for STARTTLS on a port that does not
// start TLS at once: never, when the server offers it, or always (a server
// without it gets no login); and whether it offers STARTTLS to newsreaders.
// Their own header, so that the settings can name them without the whole
// front end.
#pragma once

enum class TStartTls { kOff, kPrefer, kRequire };

// Whether the dialogue offers STARTTLS to newsreaders: never, when asked
// (listed among the capabilities), or as the only way to a login (one
// before TLS gets 483).
enum class TClientStartTls { kOff, kOffer, kRequire };
