// The relay of one connection: the copy loop that moves bytes between the
// newsreader's connection and the upstream one, both ways, unchanged,
// after the dialogue has logged in.
//
// Run reads as the loop it is: take what the layers above the sockets
// already hold (lines the dialogue read ahead, bytes inside a TLS session),
// move on each direction that is flowing without waiting, otherwise wait
// once for both sockets (a side to read while its direction holds nothing,
// a side to write while bytes wait for it) and move what became ready;
// then handle ends: a side that has ended its sending, with all it sent
// delivered, ends the other side's sending, and once both have ended the
// client is closed. A reset or error on either side ends both.
//
// The relay owns both directions (TIdRelayDirection) and its wait; the
// server supplies the hooks that see chunks (OnExecute, OnOutboundData)
// and the report of an upstream that ended first (OnOutboundDisconnect).
#pragma once

#include <cstdint>

#include "engine/RelayDirection.h"

class TIdMappedPortTCP;
class TIdMappedPortThread;

class TIdRelay {
public:
    // Relays between the thread's Connection and Upstream until the client
    // connection closes (both sides ended, or a failure, which is raised)
    // or the thread's stop request ends a wait.
    void Run(TIdMappedPortTCP& server, TIdMappedPortThread& thread);
    // Wipes both directions' storage and closes their pipes.
    void Clear();

    TIdRelayDirection ToUpstream;  // the client's bytes
    TIdRelayDirection ToClient;    // the upstream's bytes

private:
    struct Leg;  // a direction with the connections at its two ends

    // Lines the dialogue left buffered, and what the TLS layer holds: the
    // sockets alone would not show them.
    void TakeHeld(Leg& leg);
    // Moves the flowing directions on without a wait; when none moved (or
    // every few passes) waits for both sockets and moves what is ready.
    // False when the stop request ended the wait.
    bool MoveOn(Leg& up, Leg& down);
    bool WaitAndMove(Leg& up, Leg& down);
    // The end of one side's sending reaches the other side.
    void HandleEnds(Leg& up, Leg& down);

    // Takes the next bytes of a direction and starts sending them. True
    // when bytes arrived; an orderly close marks the source ended.
    bool Take(Leg& leg);
    // Receives by the cheapest way open to the direction: the number of
    // bytes now in its chunk, 0 at the end, -1 for none, or kPassedOn when
    // they went through the pipe or a stack buffer and are on their way.
    long Receive(Leg& leg);
    long ReceiveIntoCallersBuffer(Leg& leg, std::size_t limit);
    long ReceiveIntoChunk(Leg& leg, std::size_t limit);
    // Shows the chunk to the direction's hook, then sends what the sink takes.
    void ShowAndSend(Leg& leg);
    // Sends what the sink takes of the held chunk (or of the pipe's bytes).
    static void Give(Leg& leg);
    // The upstream connection ended before the client's: OnOutboundDisconnect, once.
    void ReportUpstreamEnd();
    // The dialogue already saw the upstream close: what it left buffered
    // still reaches the client, then the connection ends.
    void DeliverWhatTheDialogueLeft(Leg& down);

    static constexpr long kPassedOn = -3;
    // Passes in a row that may receive without waiting first.
    static constexpr int kQuickPasses = 8;

    TIdMappedPortTCP* server_ = nullptr;
    TIdMappedPortThread* thread_ = nullptr;
    int quickPasses_ = 0;
    bool upstreamEndReported_ = false;
};
