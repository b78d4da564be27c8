// The splice calls of sock.h for a system that cannot move bytes between
// sockets in the kernel: every call refuses with kEOPNOTSUPP and the relay
// copies instead. A socket backend includes this inside namespace sock,
// once (the definitions are not inline: other files call them), where it
// has no splicing of its own.
#pragma once

int OpenSplicePipe(SplicePipe&, std::size_t) { return kEOPNOTSUPP; }
void CloseSplicePipe(SplicePipe&) {}
long SpliceFromSocket(const Handle&, SplicePipe&, std::size_t, int& err) {
    err = kEOPNOTSUPP;
    return -1;
}
long SpliceToSocket(SplicePipe&, const Handle&, std::size_t, int& err) {
    err = kEOPNOTSUPP;
    return -1;
}
long ReadSplicePipe(SplicePipe&, char*, std::size_t, int& err) {
    err = kEOPNOTSUPP;
    return -1;
}
