/*
 * Turns the chunks a producer pushes from its own thread into chunked-encoding writes on the
 * connection's event loop. The sink takes a slot for a data chunk and posts it, writeChunk queues
 * it, and the slot comes back when that write ends, so a slow client holds the producer back. The
 * end of the stream takes the same route through the loop, and endStream settles it once.
 */
#include "HTTP/ListenerConnection.hpp"

#include "HTTP/ListenerEngine.hpp"

#include <cstdio>

// A connection's chunked streams: the producer's sink, at most kStreamSlots chunks in flight, and
// the end of the stream.
namespace tolvar::listener {

void Connection::startStream(PrivateAPIStreamResponse stream) {
    if (closed_) return;
    auto state = std::make_shared<StreamState>();
    // Held weakly, so a producer that keeps its sink keeps neither the connection nor the engine
    // alive.
    std::weak_ptr<Connection> connection = weak_from_this();
    std::weak_ptr<TolvarHTTPServer::Engine> engine = engine_.weak_from_this();
    const auto stall = engine_.timeouts.streamStall;
    auto sink =
        std::make_shared<PrivateAPIChunkSink>([state, connection, engine, stall](PrivateAPIChunk chunk) {
            // On the producer's thread.
            auto post = [&engine](auto work) {
                if (const auto alive = engine.lock()) asio::post(alive->context, std::move(work));
            };
            switch (chunk.kind) {
            case PrivateAPIChunk::Kind::data: {
                // An empty chunk would be written as "0\r\n\r\n", which ends a chunked body.
                if (state->finished || chunk.bytes.empty()) return;
                // Blocks the producer's thread until a slot is free; after `stall` the chunk is
                // dropped and the sink cancelled.
                if (!state->slots.try_acquire_for(stall)) {
                    if (const auto held = state->sink.lock()) held->cancelFromTransport();
                    return;
                }
                // With the engine gone nothing would be posted, so the slot is given back here.
                if (engine.expired()) {
                    state->slots.release();
                    return;
                }
                post([state, connection, bytes = std::move(chunk.bytes)]() mutable {
                    const auto self = connection.lock();
                    if (!self || state->finished) {
                        state->slots.release();
                        return;
                    }
                    self->writeChunk(state, std::move(bytes));
                });
                return;
            }
            case PrivateAPIChunk::Kind::finish:
                post([state, connection] {
                    if (const auto self = connection.lock()) self->endStream(state, true);
                });
                return;
            case PrivateAPIChunk::Kind::abort:
                post([state, connection] {
                    if (const auto self = connection.lock()) self->endStream(state, false);
                });
                return;
            }
        });
    // The sink's function owns the state, so the state's link back is weak; otherwise neither
    // would be freed.
    state->sink = sink;
    activeStreamSink_ = sink;
    activeStream_ = state;
    // A client that goes away while the stream is idle is noticed at once rather than at the next
    // chunk.
    watchClient(state);
    if (stream.produce) stream.produce(sink);
}

// 26 bytes go out as "1a\r\n", the bytes, then "\r\n". The slot is released even when the write
// fails.
void Connection::writeChunk(const std::shared_ptr<StreamState>& state, std::string bytes) {
    char size[32];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    enqueueWrite(std::string(size, static_cast<std::size_t>(length)), std::move(bytes), "\r\n",
                 [state](bool) { state->slots.release(); });
}

void Connection::endStream(const std::shared_ptr<StreamState>& state, bool completed) {
    // The first end wins; a later finish or abort does nothing.
    if (state->finished.exchange(true)) return;
    if (activeStream_ == state) {
        activeStream_.reset();
        activeStreamSink_.reset();
    }
    // Closing without the last chunk shows the client that the body is incomplete.
    if (!completed) {
        close();
        return;
    }
    enqueueWrite(std::string(kLastChunk), {}, {}, [self = shared_from_this()](bool ok) {
        if (ok) self->finishResponse();
    });
}

} // namespace tolvar::listener
