/*
 * Keeps a connection to a sound server and a local snapshot of its devices, defaults, clients and
 * streams. Server events arrive on the libpulse main-loop thread, which asks again for the whole
 * list concerned, compares it with the snapshot and records what kind of fact changed. A separate
 * dispatcher thread then runs the caller's callbacks, so they hold up neither libpulse nor a lock.
 * Two locks are in play, the libpulse lock and `mutex`; where both are needed, the libpulse lock
 * is taken first. `Connect` returns a session only once the first snapshot is complete, and the
 * destructor stops the main loop before the dispatcher.
 */
#include "kestrune_pulse/session.h"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_pulse/main_loop.h"

namespace kestrune::platform::live {

namespace {

// A null list, a missing key and an empty value all give the empty string, so callers test only
// for emptiness.
std::string Property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

SampleFormat FormatOf(const pa_sample_spec& spec) {
  SampleFormat format;
  format.sample_rate = spec.rate;
  format.channels = spec.channels;
  // Both byte orders of a format give the same encoding; the order itself is not kept.
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      format.encoding = SampleEncoding::kInt16;
      break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      format.encoding = SampleEncoding::kInt24;
      break;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      format.encoding = SampleEncoding::kInt24In32;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      format.encoding = SampleEncoding::kInt32;
      break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      format.encoding = SampleEncoding::kFloat32;
      break;
    default:
      format.encoding = SampleEncoding::kOther;
      break;
  }
  return format;
}

Device DeviceOf(uint32_t index, const char* name, const char* description, const pa_proplist* props,
                const pa_sample_spec& spec, uint32_t owner_module) {
  Device device;
  device.index = index;
  device.name = name ? name : "";
  device.uid = Property(props, kDeviceUidProperty);
  // A device that carries no uid property is identified by its name.
  if (device.uid.empty()) device.uid = device.name;
  device.published_by = Property(props, kPublishedByProperty);
  device.owner_module = owner_module;
  device.description = description ? description : device.name;
  device.bus = Property(props, PA_PROP_DEVICE_BUS);
  device.transport = TransportFromBus(device.bus);
  device.format = FormatOf(spec);
  return device;
}

// The client properties kRelayedPropertyPrefix + a four-character code, with decimal values.
std::map<uint32_t, uint32_t> RelayedProperties(const pa_proplist* list) {
  std::map<uint32_t, uint32_t> relayed;
  // The iteration has to start from null; libpulse keeps its position here between calls.
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state))
    if (auto property = ParseRelayedProperty(key, Property(list, key)))
      relayed[property->selector] = property->value;
  return relayed;
}

std::string ServerLabel(const std::string& server) {
  return server.empty() ? std::string("the default sound server")
                        : "sound server \"" + server + "\"";
}

// What a list query's item says, or none for an item the snapshot leaves out.
std::optional<Device> OutputOf(const pa_sink_info& info) {
  // A sink marked with any non-empty value of this property stays out of the snapshot.
  if (!Property(info.proplist, kPrivateSinkProperty).empty()) return std::nullopt;
  Device device = DeviceOf(info.index, info.name, info.description, info.proplist, info.sample_spec,
                           info.owner_module);
  if (info.monitor_source_name) device.monitor = info.monitor_source_name;
  return device;
}

std::optional<Device> InputOf(const pa_source_info& info) {
  if (info.monitor_of_sink != PA_INVALID_INDEX) return std::nullopt;  // monitors are no microphones
  return DeviceOf(info.index, info.name, info.description, info.proplist, info.sample_spec,
                  info.owner_module);
}

std::optional<Client> ClientOf(const pa_client_info& info) {
  Client client;
  client.index = info.index;
  std::string pid = Property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // Text that does not start with a number gives 0; without the property the field keeps its
  // default.
  if (!pid.empty()) client.process_id = std::strtoll(pid.c_str(), nullptr, 10);
  client.application_name = Property(info.proplist, PA_PROP_APPLICATION_NAME);
  if (client.application_name.empty() && info.name) client.application_name = info.name;
  client.application_id = Property(info.proplist, PA_PROP_APPLICATION_ID);
  client.binary_name = Property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  client.token = Property(info.proplist, kPublishedByProperty);
  // Relayed values are read only from clients that carry a token; for others the map stays empty
  // even if they set such properties.
  if (!client.token.empty()) client.relayed = RelayedProperties(info.proplist);
  return client;
}

// Leaves no stream out; the optional is there because `List` expects this signature of its item
// readers.
std::optional<PlaybackStreamInfo> PlaybackStreamOf(const pa_sink_input_info& info) {
  return PlaybackStreamInfo{info.index, info.client, info.sink, info.corked != 0};
}

std::optional<RecordStreamInfo> RecordStreamOf(const pa_source_output_info& info) {
  return RecordStreamInfo{info.index, info.client, info.source, info.corked != 0};
}

}  // namespace

struct Session::State {
  std::string server;
  Callbacks callbacks;
  // The libpulse lock. It guards what the main-loop thread keeps here (the queries in flight);
  // the facts it hands the callers and the dispatcher are under `mutex`, taken inside it.
  MainLoop loop;
  pa_context* context = nullptr;

  // Guarded by `mutex`; the main-loop thread writes, the callers and the dispatcher read.
  mutable Mutex mutex ACQUIRED_AFTER(loop);
  // The thread in `Connect` and the dispatcher both wait on this with different conditions, so it
  // is notified with `NotifyAll`: waking just one could wake the wrong one.
  CondVar changed;
  Snapshot facts GUARDED_BY(mutex);
  // Not cleared when the connection is lost: `ready` and `failed` both true means it worked and
  // then went away.
  bool ready GUARDED_BY(mutex) = false;
  bool failed GUARDED_BY(mutex) = false;
  // Set before the destructor disconnects, so that the termination it causes itself is not
  // reported as a loss.
  bool closing GUARDED_BY(mutex) = false;
  bool loaded GUARDED_BY(mutex) =
      false;  // the first snapshot is complete; changes are reported from here on
  int outstanding GUARDED_BY(mutex) = 0;  // queries of the first snapshot still running
  std::string failure GUARDED_BY(mutex);

  // The dispatcher's work, guarded by `mutex` too.
  unsigned pending_changes GUARDED_BY(mutex) = 0;
  std::optional<std::string> pending_gone GUARDED_BY(mutex);
  bool gone_reported GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  std::thread dispatcher;

  std::string GoneLineLocked() const REQUIRES(mutex) {
    return ServerLabel(server) + " went away: " + failure;
  }

  // Called on the main-loop thread with the fresh facts of one kind.
  template <typename T>
  void Commit(T Snapshot::*field, T fresh, unsigned change) REQUIRES(loop) {
    // Taken inside the libpulse lock, which the caller holds; a thread taking the two the other
    // way round could deadlock with this one.
    LockGuard lock(mutex);
    // An event often leaves the listed facts as they were; equal lists are neither stored nor
    // reported.
    if (!(facts.*field == fresh)) {
      facts.*field = std::move(fresh);
      if (loaded) pending_changes |= change;
    }
    // Unchanged facts count as an answer too. Once `loaded` is set, the first test ends the
    // expression and the counter is no longer touched.
    if (!loaded && --outstanding == 0) loaded = true;
    changed.NotifyAll();
  }

  void Dispatch() {
    UniqueLock lock(mutex);
    for (;;) {
      changed.Wait(mutex,
                   [&]() REQUIRES(mutex) { return stopping || pending_changes || pending_gone; });
      // Stopping goes before pending work: changes not yet dispatched when the session closes are
      // dropped.
      if (stopping) return;
      // Takes all the bits gathered so far, so several changes during one callback arrive together
      // in the next: devices and then clients give one call with both bits.
      unsigned changes = std::exchange(pending_changes, 0);
      std::optional<std::string> gone = std::exchange(pending_gone, std::nullopt);
      // The callbacks run unlocked, so they may call `CurrentSnapshot`, which takes `mutex`. They
      // must not destroy the session, because its destructor joins this very thread.
      lock.unlock();
      if (changes && callbacks.changed) callbacks.changed(changes);
      if (gone && callbacks.gone) callbacks.gone(*gone);
      lock.lock();
    }
  }

  // --- main-loop thread ---

  static void OnState(pa_context* c, void* user) {
    auto* self = static_cast<State*>(user);
    self->loop.AssertHeld();
    pa_context_state_t state = pa_context_get_state(c);
    LockGuard lock(self->mutex);
    if (state == PA_CONTEXT_READY) self->ready = true;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      self->failed = true;
      self->failure = pa_strerror(pa_context_errno(c));
      // A connection that fails before it was ever ready is reported through the error of
      // `Connect` instead, and the flag keeps a second failure state from queueing another report.
      if (self->ready && !self->closing && !self->gone_reported) {
        self->gone_reported = true;
        self->pending_gone = self->GoneLineLocked();
      }
    }
    // Wakes threads waiting on an operation under the libpulse lock; a failed connection cancels
    // the operation without calling back, and without this signal they would sleep on.
    self->loop.Signal();
    self->changed.NotifyAll();
  }

  // One list query in flight, gathering one kind of facts. Owned here, not by libpulse: a query
  // cancelled by a disconnect never calls back, and its collector goes with the session.
  struct Collecting {
    // The list deletes collectors through this base, so the destructor has to be virtual for the
    // gathered items to be freed.
    virtual ~Collecting() = default;
    State* state = nullptr;
    // This collector's own place in `collecting`; list iterators stay valid while other queries
    // are added or removed.
    std::list<std::unique_ptr<Collecting>>::iterator self;
  };
  template <typename Info, typename T>
  struct CollectingOf : Collecting {
    std::vector<T> Snapshot::*field = nullptr;
    unsigned change = 0;
    std::optional<T> (*item)(const Info&) = nullptr;
    std::vector<T> items;
  };
  std::list<std::unique_ptr<Collecting>> collecting GUARDED_BY(loop);

  // Each item of the list is added as `item` reads it; a complete list (not one cut short by an
  // error) then replaces the snapshot's `field`.
  template <typename Info, typename T>
  static void OnItem(pa_context*, const Info* info, int eol, void* user) {
    auto* collect = static_cast<CollectingOf<Info, T>*>(user);
    State* state = collect->state;
    state->loop.AssertHeld();
    if (eol) {
      // A positive `eol` is the regular end, a negative one an error: then the partial items are
      // discarded and the snapshot keeps its earlier list.
      if (eol > 0) state->Commit(collect->field, std::move(collect->items), collect->change);
      state->collecting.erase(collect->self);  // frees `collect`
      return;
    }
    // The readers return none for items to leave out, such as monitor sources, and those are
    // passed over here.
    if (std::optional<T> item = collect->item(*info)) collect->items.push_back(std::move(*item));
  }

  // Asks for every item of one kind with `query`, for the snapshot's `field`.
  template <typename Info, typename T>
  void List(pa_operation* (*query)(pa_context*, void (*)(pa_context*, const Info*, int, void*),
                                   void*),
            std::vector<T> Snapshot::*field, unsigned change, std::optional<T> (*item)(const Info&))
      REQUIRES(loop) {
    auto collect = std::make_unique<CollectingOf<Info, T>>();
    collect->state = this;
    collect->field = field;
    collect->change = change;
    collect->item = item;
    auto* user = collect.get();
    collecting.push_front(std::move(collect));
    // Stored before the query is issued, since the last `OnItem` call erases the collector through
    // it.
    user->self = collecting.begin();
    // Giving up this reference does not cancel the query; libpulse holds its own until the answer
    // has come.
    if (pa_operation* op = query(context, OnItem<Info, T>, user)) pa_operation_unref(op);
  }

  static void OnServer(pa_context*, const pa_server_info* info, void* user) {
    auto* self = static_cast<State*>(user);
    self->loop.AssertHeld();
    // A failed query passes null; the facts known so far stay.
    if (!info) return;
    LockGuard lock(self->mutex);
    self->facts.server_name = info->server_name ? info->server_name : "";
    std::string output = info->default_sink_name ? info->default_sink_name : "";
    std::string input = info->default_source_name ? info->default_source_name : "";
    // Only the two defaults decide whether a change is reported; a new server name alone is stored
    // silently.
    if (output != self->facts.default_output || input != self->facts.default_input) {
      self->facts.default_output = output;
      self->facts.default_input = input;
      if (self->loaded) self->pending_changes |= kDefaultsChanged;
    }
    if (!self->loaded && --self->outstanding == 0) self->loaded = true;
    self->changed.NotifyAll();
  }

  // Each query is issued on the main-loop thread or under the libpulse lock.
  void Query(unsigned kinds) REQUIRES(loop) {
    // Outputs and inputs share one bit but are two queries with separate commits, so the callback
    // can come twice for one request.
    if (kinds & kDevicesChanged) {
      List(pa_context_get_sink_info_list, &Snapshot::outputs, kDevicesChanged, OutputOf);
      List(pa_context_get_source_info_list, &Snapshot::inputs, kDevicesChanged, InputOf);
    }
    if (kinds & kDefaultsChanged) {
      if (pa_operation* op = pa_context_get_server_info(context, OnServer, this))
        pa_operation_unref(op);
    }
    if (kinds & kClientsChanged)
      List(pa_context_get_client_info_list, &Snapshot::clients, kClientsChanged, ClientOf);
    if (kinds & kStreamsChanged)
      List(pa_context_get_sink_input_info_list, &Snapshot::playback_streams, kStreamsChanged,
           PlaybackStreamOf);
    if (kinds & kRecordStreamsChanged)
      List(pa_context_get_source_output_info_list, &Snapshot::record_streams, kRecordStreamsChanged,
           RecordStreamOf);
  }

  static void OnEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
    auto* self = static_cast<State*>(user);
    self->loop.AssertHeld();
    // The mask strips whether the object is new, changed or removed. That and the object's index
    // are not used, because the whole list is read again in each case.
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      // A device that comes or goes may take a default with it.
      case PA_SUBSCRIPTION_EVENT_SINK:
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        self->Query(kDevicesChanged | kDefaultsChanged);
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        self->Query(kDefaultsChanged);
        break;
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        self->Query(kClientsChanged);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        self->Query(kStreamsChanged);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        self->Query(kRecordStreamsChanged);
        break;
      default:
        break;
    }
  }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Session> Session::Connect(const std::string& server,
                                          std::chrono::milliseconds timeout, Callbacks callbacks,
                                          std::string& error) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.server = server;
  s.callbacks = std::move(callbacks);
  s.context = pa_context_new(s.loop.Api(), "kestrune");
  pa_context_set_state_callback(s.context, State::OnState, &s);
  // The reference stays good when `state` is moved below: only the pointer moves, while the
  // `State` on the heap stays where it is.
  s.dispatcher = std::thread([&s] { s.Dispatch(); });
  // Made before the connection is tried, so that each early return below runs the destructor,
  // which disconnects, stops the loop and joins the dispatcher.
  auto session = std::unique_ptr<Session>(new Session(std::move(state)));

  // One deadline for both waits: with a timeout of 2000 ms, a server that is ready after 1500 ms
  // has 500 ms left to deliver the snapshot.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A null name lets libpulse pick its default server, and the flag keeps it from starting a
  // daemon when none is running.
  if (pa_context_connect(s.context, server.empty() ? nullptr : server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = "cannot reach " + ServerLabel(server) + ": " + pa_strerror(pa_context_errno(s.context));
    return nullptr;
  }
  // Until here no loop thread exists, so the context could be set up without the libpulse lock.
  s.loop.Start();
  {
    LockGuard lock(s.mutex);
    if (!s.changed.WaitUntil(s.mutex, deadline,
                             [&]() REQUIRES(s.mutex) { return s.ready || s.failed; })) {
      error = "cannot reach " + ServerLabel(server) + ": no answer within " +
              std::to_string(timeout.count()) + " ms";
      return nullptr;
    }
    if (!s.ready) {
      error = "cannot reach " + ServerLabel(server) + ": " + s.failure;
      return nullptr;
    }
    // Set before the queries go out, as their answers count it down. `mutex` is released before
    // the libpulse lock is taken below, which keeps the lock order.
    s.outstanding = 6;  // sinks, sources, server, clients, sink inputs, source outputs
  }
  {
    LockGuard held(s.loop);
    // Subscribed ahead of the queries, so a change that comes after a list was read still raises
    // an event and leads to a new query.
    pa_context_set_subscribe_callback(s.context, State::OnEvent, &s);
    pa_operation* op = pa_context_subscribe(
        s.context,
        static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
            PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
    s.Query(kDevicesChanged | kDefaultsChanged | kClientsChanged | kStreamsChanged |
            kRecordStreamsChanged);
  }

  LockGuard lock(s.mutex);
  // The wait also ends on failure. If the snapshot was complete before the connection failed, the
  // session is still returned, and `Gone` tells of the loss.
  if (!s.changed.WaitUntil(s.mutex, deadline,
                           [&]() REQUIRES(s.mutex) { return s.loaded || s.failed; }) ||
      !s.loaded) {
    error =
        "cannot reach " + ServerLabel(server) + ": " + (s.failed ? s.failure : "no answer in time");
    // The lock was declared after `session` and is therefore released first; the session's
    // destructor needs `mutex` itself.
    return nullptr;
  }
  return session;
}

Session::~Session() {
  State& s = *state_;
  {
    LockGuard lock(s.mutex);
    // Has to come before the disconnect, and `mutex` has to be free again by then, because
    // disconnecting can run `OnState` within the call.
    s.closing = true;
  }
  {
    LockGuard held(s.loop);
    pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
  }
  // Called without the libpulse lock: stopping waits for the loop thread, which may need that lock
  // to finish.
  s.loop.Stop();  // no main-loop callback runs after this
  pa_context_unref(s.context);
  {
    LockGuard lock(s.mutex);
    // Only now, with no main-loop callback left to queue work, is the dispatcher told to end.
    s.stopping = true;
  }
  s.changed.NotifyAll();
  // Waits for a callback still running, so none outlives the session's state.
  s.dispatcher.join();
}

Snapshot Session::CurrentSnapshot() const {
  // The copy is made under the lock, so it does not change under the caller when later answers
  // arrive.
  LockGuard lock(state_->mutex);
  return state_->facts;
}

bool Session::Gone() const {
  LockGuard lock(state_->mutex);
  return state_->failed;
}

std::string Session::GoneReason() const {
  LockGuard lock(state_->mutex);
  // Before a failure the reason after the colon is empty, so the line makes sense only once `Gone`
  // is true.
  return state_->GoneLineLocked();
}

const std::string& Session::Server() const {
  return state_->server;
}
MainLoop& Session::Loop() const {
  return state_->loop;
}
// Stays owned by the session; once connected, use it only with the lock of `Loop` held, as the
// main-loop thread works on it too.
pa_context* Session::Context() const {
  return state_->context;
}

}  // namespace kestrune::platform::live
