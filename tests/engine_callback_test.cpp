// The engine callback: the gate, the 6600-byte batching, the end marker, and
// the hand-over of events to the owning call's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/event_delivery.h"

using namespace eci_server;

namespace {

using namespace std::chrono_literals;

// One call the engine makes: the message number and its parameter, which is a sample count for a
// waveform message and the index value for an index message.
struct Message {
    int message;
    int parameter;
};

// An event delivery with one open call. Before each waveform message the
// "engine" writes the next samples of a running counter into the buffer, so
// batches can be checked sample by sample.
class Callback : public ::testing::Test {
protected:
    EventDelivery delivery;
    // Initialised after `delivery`, which it is opened on. The new call owns the events at once,
    // but the gate is still closed until a test calls activate().
    std::shared_ptr<CallQueue> call = delivery.open_call();
    std::vector<std::string> batches;  // every audio event's bytes
    std::vector<int> indexes;          // every index event's value
    std::vector<std::string> order;    // "audio" / "index", in queue order
    // Unsigned, so that it wraps from 65535 to 0 with defined behaviour. Since neighbouring
    // samples differ, a lost or repeated one shows up when bytes are compared.
    std::uint16_t next_sample = 0;
    // Grows even when the callback declines the message, so it can be compared with the batches
    // only while the gate is open.
    std::string produced;  // bytes of every sample the engine reported

    void TearDown() override { delivery.forget_call(call); }

    // Plays the engine for one message on the test's own thread: fills the buffer, calls the
    // callback, then empties the call's queue. Because the queue is emptied after each message it
    // stays far from its limit, and a test using this does not block.
    int send(Message m) {
        if (m.message == eci_message_waveform) {
            // Keeps the writes inside the buffer and the length below non-negative: a count of
            // 5000 writes 3300 samples, and -3 writes none.
            const int written = std::clamp(m.parameter, 0, EventDelivery::output_buffer_samples);
            for (int i = 0; i < written; ++i)
                delivery.output_buffer()[i] = static_cast<std::int16_t>(next_sample++);
            produced.append(reinterpret_cast<const char*>(delivery.output_buffer().data()),
                            static_cast<std::size_t>(written) * 2);
        }
        // The callback gets the count as the test gave it, not the clamped one, so that its own
        // handling of 5000 or -3 is what gets tested.
        const int result = engine_callback(nullptr, m.message, m.parameter, 0, &delivery);
        collect();
        return result;
    }

    // Moves what the call's queue holds into batches/indexes/order.
    void collect() {
        // The reference is not const because the audio bytes are moved out of each event. Only
        // `call` is read here; events that went to another call have to be taken from that one.
        for (auto& event : delivery.take_queued(*call)) {
            if (event.kind == DeliveredEvent::Kind::audio) {
                batches.push_back(std::move(event.pcm));
                order.push_back("audio");
            } else {
                indexes.push_back(event.index);
                order.push_back("index");
            }
        }
    }

    std::string all_batches() const {
        std::string joined;
        for (const auto& b : batches)
            joined += b;
        return joined;
    }
};

// One row of the batching table. The batch sizes and `held_after` are bytes, at two per sample,
// while the waveform parameters in `messages` are samples.
struct BatchingCase {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::size_t> batch_sizes;
    std::vector<int> index_values;
    std::size_t held_after;
};

class Batching : public Callback, public ::testing::WithParamInterface<BatchingCase> {};

TEST_P(Batching, HandsOverBatchesAndIndexValues) {
    // Needed first: with the gate closed each message would be answered with eci_callback_abort.
    delivery.activate();
    for (const Message& m : GetParam().messages)
        EXPECT_EQ(send(m), eci_callback_processed);

    std::vector<std::size_t> sizes;
    for (const auto& b : batches)
        sizes.push_back(b.size());
    EXPECT_EQ(sizes, GetParam().batch_sizes);
    EXPECT_EQ(indexes, GetParam().index_values);
    // What is held is the tail of what was produced, so the check below cuts it off first. With
    // 100 samples and an ordinary index, 200 bytes are produced and 200 held, which leaves an
    // empty string to match no batches.
    EXPECT_EQ(delivery.pending_bytes(), GetParam().held_after);
    // Batches are the produced samples, in order, without gaps.
    EXPECT_EQ(all_batches(), produced.substr(0, produced.size() - GetParam().held_after));
}

constexpr int W = eci_message_waveform;
constexpr int I = eci_message_index;

// A batch leaves once at least 6600 bytes, or 3300 samples, are held, and it takes everything held
// instead of being split. So 3299 samples (6598 bytes) wait, one more makes 6600, and a full
// buffer on top makes a single batch of 13198. Only the index 65535 is the end marker, reported as
// -1; 65536 and a plain -1 pass as they are. In the last row 1000 + 3300 samples give 8600 bytes,
// and the next full buffer gives 6600.
INSTANTIATE_TEST_SUITE_P(
    Table, Batching,
    ::testing::Values(
        BatchingCase{"FullBufferIsOneBatch", {{W, 3300}}, {6600}, {}, 0},
        BatchingCase{"ThresholdReachedBySecondMessage", {{W, 3299}, {W, 1}}, {6600}, {}, 0},
        BatchingCase{"HeldPlusFullBuffer", {{W, 3299}, {W, 3300}}, {13198}, {}, 0},
        BatchingCase{"ZeroCountAddsNothing", {{W, 0}}, {}, {}, 0},
        BatchingCase{"EndMarkerFlushesHeldAudioFirst", {{W, 2000}, {I, 65535}}, {4000}, {-1}, 0},
        BatchingCase{"EndMarkerWithNothingHeld", {{I, 65535}}, {}, {-1}, 0},
        BatchingCase{"OrdinaryIndexDoesNotFlush", {{W, 100}, {I, 7}}, {}, {7}, 200},
        BatchingCase{"IndexValuesPassUnchanged", {{I, -1}, {I, 0}, {I, 65536}}, {}, {-1, 0, 65536}, 0},
        BatchingCase{"UnknownMessageIsIgnored", {{W, 10}, {1, 3300}, {5, 7}}, {}, {}, 20},
        BatchingCase{"OversizedCountIsCutToTheBuffer", {{W, 5000}}, {6600}, {}, 0},
        BatchingCase{"NegativeCountAddsNothing", {{W, 10}, {W, -3}}, {}, {}, 20},
        BatchingCase{"HeldAudioRidesWithTheNextUtterance",
                     {{W, 1000}, {W, 3300}, {W, 3300}},
                     {8600, 6600},
                     {},
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// An ordinary index overtakes held audio, the end marker does not. The first 3300 samples go out
// at once, 50 are held while index 5 passes them, 50 more join them, and the end marker sends
// those 100 samples (200 bytes) ahead of its -1.
TEST_F(Callback, EndMarkerSendsAudioBeforeTheIndex) {
    delivery.activate();
    send({W, 3300});
    send({W, 50});
    send({I, 5});
    send({W, 50});
    send({I, 65535});
    EXPECT_EQ(order, (std::vector<std::string>{"audio", "index", "audio", "index"}));
    EXPECT_EQ(indexes, (std::vector<int>{5, -1}));
    EXPECT_EQ(batches.back().size(), 200u);
}

// The gate is never opened here. The messages cover a full batch, a part that would be held, the
// end marker and an ordinary index, so each path through the callback has to check the gate first.
TEST_F(Callback, ClosedGateDeclinesEverythingAndChangesNothing) {
    for (const Message m : {Message{W, 3300}, Message{W, 10}, Message{I, 65535}, Message{I, 3}}) {
        EXPECT_EQ(send(m), eci_callback_abort);
    }
    EXPECT_TRUE(batches.empty());
    EXPECT_TRUE(indexes.empty());
    EXPECT_EQ(delivery.pending_bytes(), 0u);
}

// Closing the gate discards audio that has not reached a batch, here 2000 bytes.
TEST_F(Callback, DeactivateDropsHeldAudio) {
    delivery.activate();
    send({W, 1000});
    delivery.deactivate();
    EXPECT_EQ(delivery.pending_bytes(), 0u);
    EXPECT_EQ(send({I, 65535}), eci_callback_abort);
    EXPECT_TRUE(batches.empty());
    delivery.activate();
    // With the gate open again the end marker would flush anything still held, so an index of -1
    // with no batch shows that the 2000 bytes are gone.
    send({I, 65535});
    EXPECT_TRUE(batches.empty()) << "the dropped audio must not come back";
    EXPECT_EQ(indexes, std::vector<int>{-1});
}

// Having no owner differs from a closed gate: the messages are still answered as processed, so the
// engine carries on, but the events go nowhere and no bytes stay held.
TEST_F(Callback, WithoutAnOwnerEventsAreDropped) {
    delivery.close_call(*call);
    delivery.activate();
    EXPECT_EQ(send({W, 3300}), eci_callback_processed);
    EXPECT_EQ(send({I, 65535}), eci_callback_processed);
    EXPECT_EQ(delivery.pending_bytes(), 0u);
    EXPECT_FALSE(delivery.has_owner());
    EXPECT_TRUE(order.empty());
}

TEST_F(Callback, TheNewestCallOwnsTheEvents) {
    delivery.activate();
    send({I, 1});
    const auto newer = delivery.open_call();
    // send() collects from the older call only, so this event shows up in `newer` and not in
    // `indexes`.
    send({I, 2});
    EXPECT_EQ(indexes, std::vector<int>{1}) << "an older call receives nothing more";
    auto taken = delivery.take_queued(*newer);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].index, 2);
    // The older call ending does not take the events from the newer one.
    delivery.finish_call(*call);
    EXPECT_TRUE(delivery.has_owner());
    // TearDown forgets only `call`, so the second one is forgotten here. Ownership does not fall
    // back to the older call afterwards.
    delivery.forget_call(newer);
    EXPECT_FALSE(delivery.has_owner());
}

// An owner whose client does not read: its queue is filled to the bound, and
// the next message waits in the callback, as the engine's thread would.
class StuckOwner : public Callback {
protected:
    // A future from std::async waits for its task when destroyed. As a member of the derived class
    // it goes before `delivery`, so the task cannot outlive the object it uses.
    std::future<int> blocked;

    void SetUp() override {
        delivery.activate();
        // Each message sent while the queue is below the limit is accepted without waiting, so the
        // loop ends by itself with the queue at or just over the limit. It relies on raw_send()
        // leaving the events in the queue.
        while (delivery.queued_bytes(*call) < EventDelivery::queue_limit_bytes) {
            ASSERT_EQ(raw_send({W, 3300}), eci_callback_processed);
        }
        // Runs on another thread because this message finds the queue full and does not return
        // until a test makes room, closes the gate, or ends or replaces the call.
        blocked = std::async(std::launch::async, [this] { return raw_send({W, 3300}); });
        ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout)
            << "a full queue makes the engine wait";
    }
    void TearDown() override {
        delivery.deactivate();  // never leave the async callback waiting
        Callback::TearDown();
    }
    // Unlike send(), takes nothing from the queue, which would make room, and does not touch the
    // fixture's vectors, as it also runs on the async thread. The samples are left as they are,
    // since only sizes matter here.
    int raw_send(Message m) { return engine_callback(nullptr, m.message, m.parameter, 0, &delivery); }
    // The time limit turns a callback that is never released into a failed assertion, after which
    // TearDown still closes the gate.
    bool released() { return blocked.wait_for(5s) == std::future_status::ready; }
};

TEST_F(StuckOwner, QueueStaysWithinItsBound) {
    // The limit is passed by the event that reaches it: a batch of 6600 bytes is still accepted
    // when the queue is just below. Hence one batch of tolerance, plus a little slack.
    EXPECT_LE(delivery.queued_bytes(*call), EventDelivery::queue_limit_bytes + 6600 + 64);
}

TEST_F(StuckOwner, StopReleasesTheEngineAndDropsTheQueue) {
    const auto start = std::chrono::steady_clock::now();
    delivery.deactivate();
    ASSERT_TRUE(released());
    // Much shorter than the five seconds released() allows, so closing the gate itself has to wake
    // the waiting callback.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(blocked.get(), eci_callback_abort) << "the stopped speech is declined";
    EXPECT_EQ(delivery.queued_bytes(*call), 0u);
    EXPECT_TRUE(delivery.take_queued(*call).empty());
}

TEST_F(StuckOwner, ANewCallTakesOverAtOnce) {
    // Read while the last message is still waiting, so its batch is not part of this number.
    const std::size_t old_bytes = delivery.queued_bytes(*call);
    const auto newer = delivery.open_call();
    ASSERT_TRUE(released());
    // The waiting message is not lost or declined; its batch goes to the new owner, as the single
    // event of 6600 bytes below shows.
    EXPECT_EQ(blocked.get(), eci_callback_processed);
    EXPECT_EQ(delivery.queued_bytes(*call), old_bytes) << "the stuck call keeps what it had";
    const auto taken = delivery.take_queued(*newer);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].pcm.size(), 6600u);
    delivery.forget_call(newer);
}

// Closing the call releases the callback like closing the gate does, but the answer is processed
// and not abort, because the gate stays open and only the receiver is gone.
TEST_F(StuckOwner, ACallThatEndsReleasesTheEngine) {
    delivery.close_call(*call);
    ASSERT_TRUE(released());
    EXPECT_EQ(blocked.get(), eci_callback_processed);
    EXPECT_EQ(delivery.queued_bytes(*call), 0u);
}

TEST_F(StuckOwner, TakingEventsMakesRoom) {
    ASSERT_FALSE(delivery.take_queued(*call).empty());
    ASSERT_TRUE(released());
    EXPECT_EQ(blocked.get(), eci_callback_processed);
}

// A call whose events are written to a sink, as the service's stream does:
// one write in flight at a time, each completed when the test says so.
class WrittenCall : public ::testing::Test {
protected:
    // Stands in for the stream: it records each write as text and counts it as in flight, but
    // never reports it done by itself. The test does that through complete(), which lets it look
    // at the state between two writes.
    struct RecordingSink : CallSink {
        std::mutex mutex;  // guards the fields below: writes start on any thread
        std::vector<std::string> writes;
        int in_flight = 0;
        int ended = 0;

        void write_event(DeliveredEvent event) override {
            std::lock_guard lock(mutex);
            switch (event.kind) {
                case DeliveredEvent::Kind::audio:
                    writes.push_back("audio " + std::to_string(event.pcm.size()));
                    break;
                case DeliveredEvent::Kind::index:
                    writes.push_back("index " + std::to_string(event.index));
                    break;
                case DeliveredEvent::Kind::cut:
                    writes.push_back("cut");
                    break;
            }
            ++in_flight;
        }
        // The stopped event is a write like the others and also needs a complete().
        // writing_ended() below is only a notice and does not count as one.
        void write_stopped() override {
            std::lock_guard lock(mutex);
            writes.push_back("stopped");
            ++in_flight;
        }
        void writing_ended() override {
            std::lock_guard lock(mutex);
            ++ended;
        }
    };

    EventDelivery delivery;
    // Declared before `call`, which is opened with its address, and therefore destroyed after it.
    RecordingSink sink;
    std::shared_ptr<CallQueue> call = delivery.open_call(&sink);

    void TearDown() override {
        // Closing the gate and the call first drops what is queued, so that completing the write
        // in flight does not start a long row of others. Only then is the call forgotten.
        delivery.deactivate();
        delivery.close_call(*call);
        while (in_flight() > 0)
            complete();
        delivery.forget_call(call);
    }
    int send(int message, int parameter) {
        return engine_callback(nullptr, message, parameter, 0, &delivery);
    }
    // The stream reports the write in flight done.
    void complete(bool ok = true) {
        {
            std::lock_guard lock(sink.mutex);
            // A failed assertion leaves only complete() itself, before write_done() is reached.
            ASSERT_EQ(sink.in_flight, 1) << "exactly one write is in flight";
            --sink.in_flight;
        }
        // Called without the sink's mutex and after the count went down, because it may start the
        // next write on this same thread. write_event() then locks that mutex, which would
        // deadlock if it were still held, and raises the count to one again.
        delivery.write_done(*call, ok);
    }
    // Gives a copy made under the lock, so a test can compare it while another thread adds writes.
    std::vector<std::string> writes() {
        std::lock_guard lock(sink.mutex);
        return sink.writes;
    }
    int in_flight() {
        std::lock_guard lock(sink.mutex);
        return sink.in_flight;
    }
    int ended() {
        std::lock_guard lock(sink.mutex);
        return sink.ended;
    }
};

TEST_F(WrittenCall, TheEngineStartsAWriteAndEachFinishedWriteTheNextThenStoppedOnce) {
    delivery.activate();
    send(W, 1000);
    EXPECT_EQ(writes(), std::vector<std::string>{}) << "1000 samples are held for the batch";
    // The 1000 held samples and these 3300 make one batch of 8600 bytes, whose write starts inside
    // the callback. The two index events that follow have to queue behind it.
    send(W, 3300);
    EXPECT_EQ(writes(), std::vector<std::string>{"audio 8600"}) << "written from the engine's side";
    send(I, 7);
    send(I, 65535);
    EXPECT_EQ(writes().size(), 1u) << "one write in flight at a time";
    // The first completion starts index 7, the second index -1, and the third finds the queue
    // empty.
    complete();
    complete();
    complete();
    EXPECT_EQ(in_flight(), 0) << "nothing left to write";
    delivery.finish_call(*call);
    // Sent after the call was finished: it is answered as processed but does not appear among the
    // writes. The write completed next is the stopped event, and only after that is the end of
    // writing reported.
    EXPECT_EQ(send(I, 8), eci_callback_processed);
    complete();
    EXPECT_EQ(writes(), (std::vector<std::string>{"audio 8600", "index 7", "index -1", "stopped"}));
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(in_flight(), 0);
}

TEST_F(WrittenCall, StopKeepsTheStoppedEventOfAFinishingCall) {
    delivery.activate();
    send(I, 7);
    send(I, 8);
    delivery.finish_call(*call);
    delivery.deactivate();  // drops "index 8", not the write in flight
    // Finishes index 7 and starts the stopped event, which the closed gate did not drop. The
    // second completion finishes that one and ends the writing.
    complete();
    complete();
    EXPECT_EQ(writes(), (std::vector<std::string>{"index 7", "stopped"}));
    EXPECT_EQ(ended(), 1);
}

// Stop's reply waits for the write already handed to the stream: it holds
// the last of the stopped speech, and the reply must not overtake it.
TEST_F(WrittenCall, StopNamesTheWriteInFlightAndItsWaitEndsWhenTheWriteIsDone) {
    delivery.activate();
    send(I, 7);
    send(I, 8);
    // Closing the gate returns the calls that have a write in flight, here the one with index 7.
    // The caller can then wait for them without holding up the closing itself.
    const EventDelivery::WritesInFlight in_flight = delivery.deactivate();
    ASSERT_EQ(in_flight.calls.size(), 1u);
    EXPECT_FALSE(delivery.wait_until_written(in_flight, 20ms)) << "index 7 is still in flight";
    // The wait needs a thread of its own, since this one has to complete the write that ends it.
    // It uses `in_flight` by reference, so the future is waited for before the test returns.
    auto waiting =
        std::async(std::launch::async, [&] { return delivery.wait_until_written(in_flight, 5s); });
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    complete();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(writes(), std::vector<std::string>{"index 7"}) << "index 8 was dropped";
    EXPECT_TRUE(delivery.deactivate().empty()) << "nothing is in flight now";
}

// A write in flight for longer than a Stop would wait is a stream its client
// does not read: Stop does not wait for it at all.
// Init closes the gate again and again while it waits for the engine; the
// cut the first closing queued behind the write in flight survives the rest.
TEST_F(WrittenCall, ACutQueuedBehindAWriteInFlightSurvivesTheNextClosing) {
    // Asks for cut events on this call.
    delivery.report_cuts(*call);
    delivery.activate();
    send(I, 7);
    send(I, 8);
    // Drops index 8 and queues a cut behind index 7. The second closing empties the queue again
    // but must leave that cut in it, so it is written once index 7 is done.
    delivery.deactivate(CutReason::init);
    delivery.deactivate(CutReason::init);
    complete();
    EXPECT_EQ(writes(), (std::vector<std::string>{"index 7", "cut"}));
}

TEST_F(WrittenCall, AStuckWriteIsNotWaitedFor) {
    delivery.activate();
    send(I, 7);
    // Sleeps until the write has been in flight longer than stop_write_wait, after which closing
    // the gate no longer names it.
    std::this_thread::sleep_for(EventDelivery::stop_write_wait + 50ms);
    EXPECT_TRUE(delivery.deactivate().empty());
}

TEST_F(WrittenCall, AStopsWaitEndsWhenTheWriteFails) {
    delivery.activate();
    send(I, 7);
    const EventDelivery::WritesInFlight in_flight = delivery.deactivate();
    ASSERT_EQ(in_flight.calls.size(), 1u);
    // A failed write is no longer in flight either, so the wait returns true: it tells that
    // nothing is left to wait for, not that the client got the event.
    complete(false);  // the client went away
    EXPECT_TRUE(delivery.wait_until_written(in_flight, 1s));
}

TEST_F(WrittenCall, AClosedCallEndsOnceItsWriteInFlightIsDone) {
    delivery.activate();
    send(I, 7);
    send(I, 8);
    // Drops index 8 but cannot take back index 7, so the sink is told of the end only when that
    // write completes.
    delivery.close_call(*call);
    EXPECT_EQ(ended(), 0) << "a write is still in flight";
    complete();
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(writes(), std::vector<std::string>{"index 7"});
    delivery.close_call(*call);
    EXPECT_EQ(ended(), 1) << "said once";
}

TEST_F(WrittenCall, AFailedWriteClosesTheCall) {
    delivery.activate();
    send(I, 7);
    send(I, 8);
    // After a failure the queued index 8 is not tried. The call ends and loses ownership, so index
    // 9 has no receiver.
    complete(false);
    EXPECT_EQ(ended(), 1);
    EXPECT_FALSE(delivery.has_owner());
    send(I, 9);
    EXPECT_EQ(writes(), std::vector<std::string>{"index 7"});
}

TEST_F(WrittenCall, AFinishedWriteMakesRoomForAWaitingEngine) {
    delivery.activate();
    while (delivery.queued_bytes(*call) < EventDelivery::queue_limit_bytes)
        ASSERT_EQ(send(W, 3300), eci_callback_processed);
    auto blocked = std::async(std::launch::async, [this] { return send(W, 3300); });
    ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    // One finished write is enough to let the waiting callback through, without take_queued().
    complete();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), eci_callback_processed);
}

TEST_F(Callback, AGateOpenedForAnEarlierEpochStaysClosed) {
    // A synth notes the epoch when it begins and opens the gate only if it is unchanged. Closing
    // moves the epoch on even if the gate was already closed, so a Stop that comes in between wins
    // and the late activate() returns false.
    const std::uint64_t seen_at_synth = delivery.epoch();
    delivery.deactivate();  // a Stop overtakes the synth
    EXPECT_FALSE(delivery.activate(seen_at_synth));
    EXPECT_FALSE(delivery.is_active());
    EXPECT_EQ(send({I, 7}), eci_callback_abort);
    EXPECT_TRUE(delivery.activate(delivery.epoch()));
    EXPECT_EQ(send({I, 8}), eci_callback_processed);
    EXPECT_EQ(indexes, std::vector<int>{8});
}

TEST_F(Callback, ActivateAndDeactivateAreVisible) {
    EXPECT_FALSE(delivery.is_active());
    delivery.activate();
    EXPECT_TRUE(delivery.is_active());
    delivery.deactivate();
    EXPECT_FALSE(delivery.is_active());
}

}  // namespace
