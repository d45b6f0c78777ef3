/*
 * Wraps a TLS stream so that its end reaches the reader as one marker byte followed by a normal
 * end of stream. Blocking and non-blocking reads both go to the TLS input and pass their result
 * through the same function, which sets the flag that later reads check first. Output goes to the
 * TLS stream untouched.
 */
#include "hub/ClientStream.h"

namespace Hub::ClientStream {
namespace {

// Stands for the client's end once; it starts no valid request.
constexpr char endMark = '\0';

// The parent instance must stay the first member, as GObject casts between the two by address. The
// tls pointer is a counted reference, released in finalize.
struct EndMarking {
    GInputStream parent;
    GIOStream* tls;
    bool marked;
};

struct EndMarkingClass {
    GInputStreamClass parent;
};

void pollableInit(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(EndMarking, end_marking, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, pollableInit))

EndMarking* self(gpointer stream) { return reinterpret_cast<EndMarking*>(stream); }

GInputStream* input(gpointer stream) { return g_io_stream_get_input_stream(self(stream)->tls); }

// The first end or failure of the client's stream is read as one byte, and
// every read after it as the end: a failure would throw the byte away unread.
gssize marked(gpointer stream, gssize read, void* buffer, gsize count, GError** error) {
    EndMarking* marking = self(stream);
    // A zero-length read also returns 0, but has no room for the marker and says nothing about the
    // end.
    if (read > 0 || count == 0) return read;
    // These two errors say nothing about the client: the read can be tried again, so they pass
    // through with the error still set.
    if (read < 0 && (g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
                     g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
        return read;
    }
    marking->marked = true;
    // The call now reports success, and GLib expects no error to be set alongside it.
    g_clear_error(error);
    static_cast<char*>(buffer)[0] = endMark;
    return 1;
}

gssize readBlocking(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (self(stream)->marked) return 0;
    return marked(stream, g_input_stream_read(input(stream), buffer, count, cancellable, error), buffer, count, error);
}

// Closes the whole TLS connection, not just its input half.
gboolean closeTls(GInputStream* stream, GCancellable* cancellable, GError** error) {
    return g_io_stream_close(self(stream)->tls, cancellable, error);
}

gboolean canPoll(GPollableInputStream*) { return TRUE; }

gboolean isReadable(GPollableInputStream* stream) {
    // Once marked, a read returns 0 at once, so the stream counts as readable without asking TLS.
    return self(stream)->marked || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(input(stream)));
}

GSource* createSource(GPollableInputStream* stream, GCancellable* cancellable) {
    GSource* base = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(input(stream)), cancellable);
    // The outer source fires when the TLS source does, but hands its callback this stream instead
    // of the inner one. It holds its own reference to the base, so ours is dropped.
    GSource* source = g_pollable_source_new_full(stream, base, cancellable);
    g_source_unref(base);
    return source;
}

gssize readNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
    if (self(stream)->marked) return 0;
    gssize read =
        g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(input(stream)), buffer, count, nullptr, error);
    return marked(stream, read, buffer, count, error);
}

void pollableInit(GPollableInputStreamInterface* iface) {
    iface->can_poll = canPoll;
    iface->is_readable = isReadable;
    iface->create_source = createSource;
    iface->read_nonblocking = readNonblocking;
}

// Nothing to set: GObject zeroes new instances, so marked starts false.
void end_marking_init(EndMarking*) {}

void finalize(GObject* object) {
    g_object_unref(self(object)->tls);
    G_OBJECT_CLASS(end_marking_parent_class)->finalize(object);
}

void end_marking_class_init(EndMarkingClass* type) {
    G_OBJECT_CLASS(type)->finalize = finalize;
    G_INPUT_STREAM_CLASS(type)->read_fn = readBlocking;
    G_INPUT_STREAM_CLASS(type)->close_fn = closeTls;
}

}  // namespace

GIOStream* wrap(GIOStream* tls) {
    auto* marking = self(g_object_new(end_marking_get_type(), nullptr));
    marking->tls = G_IO_STREAM(g_object_ref(tls));
    GIOStream* stream = g_simple_io_stream_new(G_INPUT_STREAM(marking), g_io_stream_get_output_stream(tls));
    // The new stream keeps its own reference to the input, which in turn keeps tls alive; the
    // caller owns only the returned stream.
    g_object_unref(marking);
    return stream;
}

}  // namespace Hub::ClientStream
