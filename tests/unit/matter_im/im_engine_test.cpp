// The interaction model over two message-layer nodes: node a is the client, node b serves the
// test data model.
#include <gtest/gtest.h>

#include <optional>

#include "../matter_messaging/two_nodes.h"
#include "chip/app/events.h"
#include "chip/app/im_engine.h"
#include "test_model.h"

using namespace chip;
using namespace chip::app;
using namespace chip::testing;
using namespace chip::TLV;
using chip::Protocols::InteractionModel::MsgType;
using Bytes = std::vector<uint8_t>;

namespace {

// Holds one entry of a report's attribute list. Either status is set because the path was refused,
// or the data element filled scalar or arrayLength. A value that is neither an array, a boolean
// nor an unsigned number, such as a string, leaves all three empty.
struct ReportItem {
    ConcreteAttributePath path;
    // True when the path carried a null list index, which marks the data as one item to append and
    // not as the whole attribute.
    bool listItem = false;
    // Empty means the entry carried data, so a test can tell a refused path from one that was
    // read.
    std::optional<Status> status;
    // The data element: a scalar's value, or an array's length.
    std::optional<uint64_t> scalar;
    // Zero is an empty array, while no value means the data was no array. The chunking test
    // depends on that difference.
    std::optional<size_t> arrayLength;
};

// The decoded form of one ReportData message. The flags start false, so a field the device leaves
// out reads as false.
struct Report {
    // Empty when the message has no id field. The subscription test compares it between the
    // priming report and a later one.
    std::optional<uint32_t> subscriptionId;
    bool more = false;
    bool suppress = false;
    std::vector<ReportItem> items;
    std::vector<uint64_t> eventNumbers;
};

// Decodes the path on which the reader stands and leaves the reader just behind it, so the
// caller's loop can go on with the next sibling. Parts are picked by tag, so their order doesn't
// matter. A part that is absent, or a tag not listed here, leaves the caller's value as it was.
CHIP_ERROR ParsePath(TLVReader& r, ConcreteAttributePath& p, bool& listItem) {
    TLVType c;
    ReturnErrorOnFailure(r.EnterContainer(c));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        switch (r.GetTag().Number()) {
            case 2:
                ReturnErrorOnFailure(r.Get(p.endpoint));
                break;
            case 3:
                ReturnErrorOnFailure(r.Get(p.cluster));
                break;
            case 4:
                ReturnErrorOnFailure(r.Get(p.attribute));
                break;
            case 5:
                // Only a null index counts as an append. An index that is a number would leave
                // this false.
                listItem = r.IsNull();
                break;
        }
    }
    return r.ExitContainer(c);
}

// Decodes a ReportData payload in one pass, choosing by the tag of each top-level field and
// skipping tags it doesn't know, such as the trailing revision. Decoding errors are recorded as
// test failures and don't stop the parse, so the result may be partial when a test has already
// failed. The reader works directly on the given bytes, while the returned Report holds only
// copied values.
Report ParseReport(const Bytes& bytes) {
    Report rep;
    TLVReader r;
    r.Init(bytes.data(), bytes.size());
    TLVType outer, arr, ib, inner;
    EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    while (r.Next() == CHIP_NO_ERROR) {
        const uint32_t tag = r.GetTag().Number();
        if (tag == 0) {
            uint32_t id;
            EXPECT_EQ(r.Get(id), CHIP_NO_ERROR);
            rep.subscriptionId = id;
        } else if (tag == 3) {
            EXPECT_EQ(r.Get(rep.more), CHIP_NO_ERROR);
        } else if (tag == 4) {
            EXPECT_EQ(r.Get(rep.suppress), CHIP_NO_ERROR);
        } else if (tag == 2) {
            // EventReportIB {1 EventDataIB {1 event number}}
            EXPECT_EQ(r.EnterContainer(arr), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
                // Insists on the data form of an event report. An entry of another form fails the
                // expectation here.
                EXPECT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR);
                EXPECT_EQ(r.EnterContainer(inner), CHIP_NO_ERROR);
                // Walks through the whole event because its number is one field among others,
                // which are stepped over.
                while (r.Next() == CHIP_NO_ERROR) {
                    if (r.GetTag() == ContextTag(1)) {
                        uint64_t n = 0;
                        EXPECT_EQ(r.Get(n), CHIP_NO_ERROR);
                        rep.eventNumbers.push_back(n);
                    }
                }
                // Containers are left innermost first, each with the type that its own
                // EnterContainer saved. Mixing these up would put the reader at the wrong level
                // for the enclosing loop.
                EXPECT_EQ(r.ExitContainer(inner), CHIP_NO_ERROR);
                EXPECT_EQ(r.ExitContainer(ib), CHIP_NO_ERROR);
            }
            EXPECT_EQ(r.ExitContainer(arr), CHIP_NO_ERROR);
        } else if (tag == 1) {
            EXPECT_EQ(r.EnterContainer(arr), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                ReportItem item;
                EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
                EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
                // The two kinds of entry number their fields differently: tag 1 is the path in a
                // data entry but the status in a status entry. The kind must therefore be known
                // before the inner fields are read.
                const bool isStatus = r.GetTag().Number() == 0;
                EXPECT_EQ(r.EnterContainer(inner), CHIP_NO_ERROR);
                while (r.Next() == CHIP_NO_ERROR) {
                    // In a data entry, 1 is the path and 2 the value, and tag 0 is passed over. In
                    // a status entry, 0 is the path and 1 the status.
                    const uint32_t t = r.GetTag().Number();
                    if (t == 1 && !isStatus) {
                        EXPECT_EQ(ParsePath(r, item.path, item.listItem), CHIP_NO_ERROR);
                    } else if (t == 0 && isStatus) {
                        EXPECT_EQ(ParsePath(r, item.path, item.listItem), CHIP_NO_ERROR);
                    } else if (t == 1 && isStatus) {
                        Status s;
                        std::optional<uint8_t> cs;
                        EXPECT_EQ(DecodeStatusIB(r, s, cs), CHIP_NO_ERROR);
                        item.status = s;
                    } else if (t == 2) {
                        bool b;
                        uint64_t v;
                        // The value's type isn't known beforehand, so the forms are tried in turn:
                        // array, then boolean, then unsigned number. A boolean is kept as 0 or 1,
                        // which is why a test can compare an On/Off value of true with 1.
                        if (r.GetType() == kTLVType_Array) {
                            TLVType c;
                            EXPECT_EQ(r.EnterContainer(c), CHIP_NO_ERROR);
                            size_t n = 0;
                            // Counts the direct elements only. Next steps over the inside of a
                            // nested container that hasn't been entered.
                            while (r.Next() == CHIP_NO_ERROR)
                                ++n;
                            EXPECT_EQ(r.ExitContainer(c), CHIP_NO_ERROR);
                            item.arrayLength = n;
                        } else if (r.Get(b) == CHIP_NO_ERROR) {
                            item.scalar = b;
                        } else if (r.Get(v) == CHIP_NO_ERROR) {
                            item.scalar = v;
                        }
                    }
                }
                EXPECT_EQ(r.ExitContainer(inner), CHIP_NO_ERROR);
                EXPECT_EQ(r.ExitContainer(ib), CHIP_NO_ERROR);
                // Entries are kept in wire order. The wildcard and chunking tests check that
                // order.
                rep.items.push_back(item);
            }
            EXPECT_EQ(r.ExitContainer(arr), CHIP_NO_ERROR);
        }
    }
    return rep;
}

// Decodes a StatusResponse payload. The bytes are put back into a packet buffer because the
// engine's parser takes one.
Status StatusOfResponse(const Bytes& bytes) {
    System::PacketBufferHandle b =
        System::PacketBufferHandle::NewWithData(bytes.data(), bytes.size());
    // Starts as a failure so that a parse that sets nothing can't pass for a success.
    Status s = Status::Failure;
    EXPECT_EQ(InteractionModelEngine::ParseStatusResponse(b, s), CHIP_NO_ERROR);
    return s;
}

// A message as the client received it, with its own copy of the payload so that tests can inspect
// it after the exchange is over.
struct Msg {
    MsgType type;
    Bytes bytes;
};

// The client: records what the device sends and acknowledges reports as a controller does.
struct Client : Messaging::ExchangeDelegate, Messaging::UnsolicitedMessageHandler {
    // Messages in order of arrival. Tests and the fixture's helpers clear it before sending, so
    // that counts cover a single interaction.
    std::vector<Msg> got;
    // Set by a test before it subscribes and cleared by the SubscribeResponse. In between,
    // acknowledging a report must leave the exchange open, as the response still has to come on
    // it.
    bool awaitingPriming = false;
    // Turning this off makes the client a peer that receives reports but no longer answers them.
    bool ackReports = true;
    bool keepOpen = false;  // the test sends more on the exchange (a timed interaction)
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& h,
                                 System::PacketBufferHandle&& payload) override {
        // Copied before anything else, since the payload buffer needn't outlive this callback.
        const Bytes bytes(payload->Start(), payload->Start() + payload->DataLength());
        got.push_back({static_cast<MsgType>(h.messageType), bytes});
        // Without this the exchange would close once the callback returns, and the test would hold
        // a dead pointer for its next message.
        if (keepOpen)
            ec->WillSendMessage();
        if (h.messageType == static_cast<uint8_t>(MsgType::SubscribeResponse))
            awaitingPriming = false;
        if (h.messageType == static_cast<uint8_t>(MsgType::ReportData) && ackReports) {
            const Report rep = ParseReport(bytes);
            // With suppress set the device wants no status back, which is the case for the last
            // report of a plain read.
            if (!rep.suppress) {
                // Says whether another message is expected after the acknowledgement. A priming
                // report with more = false still gives true, because the SubscribeResponse
                // follows. A later change report gives false, and the exchange ends with the
                // status.
                const bool more = rep.more || awaitingPriming;
                EXPECT_EQ(InteractionModelEngine::SendStatusResponse(ec, Status::Success, more),
                          CHIP_NO_ERROR);
            }
        }
        return CHIP_NO_ERROR;
    }
    // Nothing to do here: a missing answer shows up in the tests as a wrong number of messages in
    // got.
    void OnResponseTimeout(Messaging::ExchangeContext*) override {}
    // Receives the reports the device starts by itself for a subscription. Handing over the client
    // as delegate sends them through the same OnMessageReceived as the answers to its own
    // requests.
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader&, Session*,
                                            Messaging::ExchangeDelegate*& d) override {
        d = this;
        return CHIP_NO_ERROR;
    }
    // Returns copies, so the result stays valid when got is cleared for the next step.
    std::vector<Msg> OfType(MsgType t) const {
        std::vector<Msg> out;
        for (const auto& m : got)
            if (m.type == t)
                out.push_back(m);
        return out;
    }
};

// Message bodies.
struct Body {
    // The writer points into this array, so a Body has to be used where it was constructed and not
    // copied. It also limits a request to 1024 bytes.
    uint8_t buf[1024];
    TLVWriter w;
    // Saved when the outer structure is opened and needed again to close it in Finish.
    TLVType outer;
    // Opens the anonymous structure that wraps a message, so tests write only the fields inside
    // it.
    Body() {
        w.Init(buf, sizeof(buf));
        EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    }
    // Adds the revision field and closes the outer structure. Call it once, as the last step,
    // after each container opened in between has been closed.
    System::PacketBufferHandle Finish() {
        EXPECT_EQ(EncodeRevisionAndEnd(w, outer), CHIP_NO_ERROR);
        return System::PacketBufferHandle::NewWithData(buf, w.GetLengthWritten());
    }
};

// Writes an attribute path, leaving out the parts that aren't given, which makes them wildcards.
// For example, endpoint 1 with neither cluster nor attribute addresses everything on that
// endpoint. The first error skips the remaining steps and is reported once at the end.
void PutPath(TLVWriter& w, Tag tag, std::optional<EndpointId> e, std::optional<ClusterId> c,
             std::optional<AttributeId> a, bool nullListIndex = false) {
    TLVType p;
    CHIP_ERROR err = w.StartContainer(tag, kTLVType_List, p);
    if (err == CHIP_NO_ERROR && e)
        err = w.Put(ContextTag(2), *e);
    if (err == CHIP_NO_ERROR && c)
        err = w.Put(ContextTag(3), *c);
    if (err == CHIP_NO_ERROR && a)
        err = w.Put(ContextTag(4), *a);
    if (err == CHIP_NO_ERROR && nullListIndex)
        err = w.PutNull(ContextTag(5));
    if (err == CHIP_NO_ERROR)
        err = w.EndContainer(p);
    // A fatal assertion returns only from this function, so the calling test or helper goes on
    // after a failure here.
    ASSERT_EQ(err, CHIP_NO_ERROR);
}

// Puts the engine on node b and the client on node a. A request travels through the message layer
// and its answers are collected in client.got, so a test works in plain steps: send, then look at
// what arrived.
class InteractionModel : public TwoNodes {
  protected:
    void SetUp() override {
        TwoNodes::SetUp();
        // The model's state is reached through a function and outlives a fixture, so it is reset
        // here. Otherwise one test's list length or recorded commands would show up in the next.
        Model() = ModelState();
        RegisterTestAccess();
        ASSERT_EQ(InitDataModelHandler(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(Access::GetAccessControl().Init(nullptr), CHIP_NO_ERROR);
        // Access is granted before any request is sent. Tests that need less replace this entry.
        GrantFabric1(Access::Privilege::kAdminister);
        ASSERT_EQ(engine.Init(&b->exchanges), CHIP_NO_ERROR);
        // Subscription reports come on exchanges opened by the device. Without this registration
        // node a would have no handler for them.
        ASSERT_EQ(a->exchanges.RegisterUnsolicitedMessageHandlerForProtocol(
                      Protocols::kInteractionModel, &client),
                  CHIP_NO_ERROR);
    }
    // The engine goes first and the nodes last, because the engine was given a pointer to node b's
    // exchange manager and must let go of it while that still exists.
    void TearDown() override {
        engine.Shutdown();
        ShutdownDataModelHandler();
        UnregisterTestAccess();
        Access::GetAccessControl().Shutdown();
        TwoNodes::TearDown();
    }
    // Replaces the whole entry list of fabric 1 with a single entry, so a call with a lower
    // privilege takes rights away instead of adding to them. The subject has to match the node id
    // under which the device knows the client's session, or requests would be refused.
    void GrantFabric1(Access::Privilege p) {
        Access::Entry e;
        e.fabricIndex = 1;
        e.privilege = p;
        e.authMode = Access::AuthMode::kCase;
        e.subjectCount = 1;
        e.subjects[0] = 0x1111;
        ASSERT_EQ(Access::GetAccessControl().SetEntries(1, &e, 1), CHIP_NO_ERROR);
    }
    // Sends a request on a new exchange and runs the nodes until the traffic is delivered, so the
    // answers are already in client.got on return.
    Messaging::ExchangeContext* Send(MsgType type, System::PacketBufferHandle&& body) {
        Messaging::ExchangeContext* ec = a->exchanges.NewContext(sa, &client);
        EXPECT_NE(ec, nullptr);
        EXPECT_EQ(ec->SendMessage(Protocols::kInteractionModel, static_cast<uint8_t>(type),
                                  std::move(body), Messaging::kSendFlagExpectResponse),
                  CHIP_NO_ERROR);
        Pump();
        // Usable afterwards only if the exchange was kept open, as the timed test does with
        // keepOpen. Otherwise it may have closed during the pump.
        return ec;
    }
    // Sends a read request and returns one Report per chunk, in order of arrival. An empty
    // optional in a path is a wildcard. Each filter names a cluster and the version the client
    // already holds, and asks for that cluster to be left out if it hasn't changed.
    std::vector<Report> Read(
        const std::vector<std::tuple<std::optional<EndpointId>, std::optional<ClusterId>,
                                     std::optional<AttributeId>>>& paths,
        const std::vector<std::pair<ConcreteClusterPath, DataVersion>>& filters = {}) {
        Body body;
        TLVType arr;
        EXPECT_EQ(body.w.StartContainer(ContextTag(0), kTLVType_Array, arr), CHIP_NO_ERROR);
        for (const auto& [e, c, at] : paths)
            PutPath(body.w, AnonymousTag(), e, c, at);
        EXPECT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.Put(ContextTag(3), true), CHIP_NO_ERROR);
        // The filter array is written only when there is something in it, so a plain read carries
        // no such field.
        if (!filters.empty()) {
            EXPECT_EQ(body.w.StartContainer(ContextTag(4), kTLVType_Array, arr), CHIP_NO_ERROR);
            for (const auto& [cp, v] : filters) {
                TLVType f, p;
                EXPECT_EQ(body.w.StartContainer(AnonymousTag(), kTLVType_Structure, f),
                          CHIP_NO_ERROR);
                // A cluster path numbers its parts differently: endpoint is 1 and cluster 2, where
                // attribute paths use 2 and 3. PutPath therefore can't write it.
                EXPECT_EQ(body.w.StartContainer(ContextTag(0), kTLVType_List, p), CHIP_NO_ERROR);
                EXPECT_EQ(body.w.Put(ContextTag(1), cp.endpoint), CHIP_NO_ERROR);
                EXPECT_EQ(body.w.Put(ContextTag(2), cp.cluster), CHIP_NO_ERROR);
                EXPECT_EQ(body.w.EndContainer(p), CHIP_NO_ERROR);
                EXPECT_EQ(body.w.Put(ContextTag(1), v), CHIP_NO_ERROR);
                EXPECT_EQ(body.w.EndContainer(f), CHIP_NO_ERROR);
            }
            EXPECT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
        }
        // Must come before Send, which already delivers the reports.
        client.got.clear();
        Send(MsgType::ReadRequest, body.Finish());
        std::vector<Report> reports;
        for (const auto& m : client.OfType(MsgType::ReportData))
            reports.push_back(ParseReport(m.bytes));
        return reports;
    }
    // Invokes one command with empty arguments and returns the payload of the single answer. That
    // can be an InvokeResponse or, when the request is refused as a whole, a StatusResponse, so
    // callers look at client.got[0].type before choosing how to decode it.
    Bytes Invoke(ConcreteCommandPath path, bool timedFlag = false,
                 Messaging::ExchangeContext* on = nullptr) {
        Body body;
        TLVType arr, cmd, fields;
        EXPECT_EQ(body.w.Put(ContextTag(0), false), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.Put(ContextTag(1), timedFlag), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.StartContainer(ContextTag(2), kTLVType_Array, arr), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.StartContainer(AnonymousTag(), kTLVType_Structure, cmd), CHIP_NO_ERROR);
        EXPECT_EQ(EncodeCommandPathIB(body.w, ContextTag(0), path), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.StartContainer(ContextTag(1), kTLVType_Structure, fields), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.EndContainer(fields), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.EndContainer(cmd), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
        client.got.clear();
        // A timed command has to follow its TimedRequest on the same exchange, so the caller
        // passes that one in. Other commands get a new exchange.
        if (on != nullptr) {
            EXPECT_EQ(on->SendMessage(Protocols::kInteractionModel,
                                      static_cast<uint8_t>(MsgType::InvokeCommandRequest),
                                      body.Finish(), Messaging::kSendFlagExpectResponse),
                      CHIP_NO_ERROR);
            Pump();
        } else {
            Send(MsgType::InvokeCommandRequest, body.Finish());
        }
        EXPECT_EQ(client.got.size(), 1u);
        // An answer that never came gives empty bytes, for which CommandStatus returns no value,
        // instead of an access past the end of got.
        return client.got.empty() ? Bytes() : client.got[0].bytes;
    }
    // Status of the one command in an InvokeResponse (Success for a data response).
    static std::optional<Status> CommandStatus(const Bytes& resp) {
        TLVReader r;
        r.Init(resp.data(), resp.size());
        TLVType o, arr, ib, st;
        // Empty or unreadable input ends here without a value, which compares unequal to any
        // expected status.
        if (r.Next() != CHIP_NO_ERROR || r.EnterContainer(o) != CHIP_NO_ERROR)
            return std::nullopt;
        while (r.Next() == CHIP_NO_ERROR) {
            // Passes over the other fields until it reaches the array of command results.
            if (r.GetTag().Number() != 1)
                continue;
            EXPECT_EQ(r.EnterContainer(arr), CHIP_NO_ERROR);
            EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
            EXPECT_EQ(r.EnterContainer(ib), CHIP_NO_ERROR);
            // The first field shows the kind of result: tag 0 is a data response, taken as
            // success, and anything else is entered as a status entry.
            EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
            if (r.GetTag().Number() == 0)
                return Status::Success;
            EXPECT_EQ(r.EnterContainer(st), CHIP_NO_ERROR);
            while (r.Next() == CHIP_NO_ERROR) {
                // The command path comes in the same entry and is skipped. Only the field tagged 1
                // is the status.
                if (r.GetTag().Number() == 1) {
                    Status s;
                    std::optional<uint8_t> cs;
                    EXPECT_EQ(DecodeStatusIB(r, s, cs), CHIP_NO_ERROR);
                    return s;
                }
            }
        }
        return std::nullopt;
    }
    // Sends all the writes in one request and returns their statuses in response order. Each value
    // function writes the data element itself and must give it context tag 2. A request refused as
    // a whole brings no WriteResponse, which fails the count check and returns an empty vector.
    std::vector<Status> Write(
        const std::vector<std::tuple<ConcreteAttributePath, std::function<void(TLVWriter&)>,
                                     std::optional<DataVersion>>>& writes,
        bool timedFlag = false) {
        Body body;
        TLVType arr, ib;
        EXPECT_EQ(body.w.Put(ContextTag(1), timedFlag), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.StartContainer(ContextTag(2), kTLVType_Array, arr), CHIP_NO_ERROR);
        for (const auto& [p, value, version] : writes) {
            EXPECT_EQ(body.w.StartContainer(AnonymousTag(), kTLVType_Structure, ib), CHIP_NO_ERROR);
            // Makes the write conditional: the device applies it only if the cluster still has
            // this version.
            if (version) {
                EXPECT_EQ(body.w.Put(ContextTag(0), *version), CHIP_NO_ERROR);
            }
            PutPath(body.w, ContextTag(1), p.endpoint, p.cluster, p.attribute);
            value(body.w);
            EXPECT_EQ(body.w.EndContainer(ib), CHIP_NO_ERROR);
        }
        EXPECT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
        client.got.clear();
        Send(MsgType::WriteRequest, body.Finish());
        std::vector<Status> out;
        auto resp = client.OfType(MsgType::WriteResponse);
        EXPECT_EQ(resp.size(), 1u);
        if (resp.empty())
            return out;
        TLVReader r;
        r.Init(resp[0].bytes.data(), resp[0].bytes.size());
        TLVType o, a2, st;
        EXPECT_EQ(r.Next(), CHIP_NO_ERROR);
        EXPECT_EQ(r.EnterContainer(o), CHIP_NO_ERROR);
        EXPECT_EQ(r.Next(ContextTag(0)), CHIP_NO_ERROR);
        EXPECT_EQ(r.EnterContainer(a2), CHIP_NO_ERROR);
        while (r.Next() == CHIP_NO_ERROR) {
            EXPECT_EQ(r.EnterContainer(st), CHIP_NO_ERROR);
            EXPECT_EQ(r.Next(ContextTag(0)), CHIP_NO_ERROR);
            // Asking for the next tag steps over the path without entering it and lands on the
            // status.
            EXPECT_EQ(r.Next(ContextTag(1)), CHIP_NO_ERROR);
            Status s;
            std::optional<uint8_t> cs;
            EXPECT_EQ(DecodeStatusIB(r, s, cs), CHIP_NO_ERROR);
            out.push_back(s);
            EXPECT_EQ(r.ExitContainer(st), CHIP_NO_ERROR);
        }
        return out;
    }
    // Reads the version straight from the data model, without a message. The pointer is
    // dereferenced unchecked, so the endpoint and cluster must exist in the test model.
    DataVersion VersionOf(EndpointId e, ClusterId c) {
        return *emberAfDataVersionStorage(ConcreteClusterPath{e, c});
    }

    // Stands for the device's flash. It lives as long as the test, so values survive when a test
    // shuts the data model down and starts it again.
    MemoryStorage storage;
    InteractionModelEngine engine;
    Client client;
};

TEST_F(InteractionModel, WildcardReadCoversEveryAttributeOfTheEndpointWithGlobalLists) {
    const auto reports = Read({{EndpointId{1}, std::nullopt, std::nullopt}});
    ASSERT_EQ(reports.size(), 1u);
    // The report is both first and last, so the device asks for no status and the exchange ends
    // with it.
    EXPECT_TRUE(reports[0].suppress);
    std::vector<ConcreteAttributePath> paths;
    for (const auto& item : reports[0].items) {
        // A wildcard yields data only. Paths that can't be read are left out and not answered with
        // a status.
        EXPECT_FALSE(item.status.has_value());
        paths.push_back(item.path);
    }
    // On/Off: 5 table attributes and 3 global lists; test cluster: 3 and 3.
    EXPECT_EQ(paths.size(), 14u);
    // Reports follow the model's order, so the first attribute of the first cluster comes first.
    EXPECT_EQ(paths.front(), (ConcreteAttributePath{1, kOnOffCluster, 0x0000}));
    const auto attrList =
        std::find_if(reports[0].items.begin(), reports[0].items.end(), [](const ReportItem& i) {
            return i.path == ConcreteAttributePath{1, kOnOffCluster, Globals::kAttributeList};
        });
    ASSERT_NE(attrList, reports[0].items.end());
    // The attribute list names the global lists too, itself among them: 5 + 3 = 8.
    EXPECT_EQ(attrList->arrayLength, 8u);
}

// Each case spoils one level of the path while the levels above it are valid, so the status shows
// which check refused it. Unlike a wildcard, a concrete path must be answered even when there is
// nothing to read.
TEST_F(InteractionModel, ConcretePathsThatDoNotExistGetTheirStatus) {
    const std::vector<std::pair<ConcreteAttributePath, Status>> cases = {
        {{7, kOnOffCluster, 0}, Status::UnsupportedEndpoint},
        {{1, 0x0008, 0}, Status::UnsupportedCluster},
        {{1, kOnOffCluster, 0x1234}, Status::UnsupportedAttribute},
    };
    for (const auto& [path, want] : cases) {
        const auto reports = Read({{path.endpoint, path.cluster, path.attribute}});
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_EQ(reports[0].items.size(), 1u);
        EXPECT_EQ(reports[0].items[0].status, want)
            << path.endpoint << "/" << path.cluster << "/" << path.attribute;
    }
}

TEST_F(InteractionModel, DataVersionFilterLeavesOutAnUnchangedCluster) {
    // The version the client would have learnt from an earlier read, taken here directly from the
    // model.
    const DataVersion v = VersionOf(1, kOnOffCluster);
    auto reports = Read({{EndpointId{1}, std::nullopt, std::nullopt}}, {{{1, kOnOffCluster}, v}});
    ASSERT_EQ(reports.size(), 1u);
    for (const auto& item : reports[0].items)
        EXPECT_NE(item.path.cluster, kOnOffCluster);
    // A stale version does not filter.
    reports = Read({{EndpointId{1}, kOnOffCluster, std::nullopt}}, {{{1, kOnOffCluster}, v - 1}});
    ASSERT_EQ(reports.size(), 1u);
    // The whole cluster is back: 5 table attributes and 3 global lists.
    EXPECT_EQ(reports[0].items.size(), 8u);
}

TEST_F(InteractionModel, ListTooLargeForOneReportGoesOutItemByItemAcrossChunks) {
    Model().listLength = 400;  // about 2 kB of items
    const auto reports = Read({{EndpointId{1}, kTestCluster, AttributeId{0}}});
    ASSERT_GE(reports.size(), 2u);
    // All chunks but the last must announce another one. The client answers those with a status,
    // and that lets the next chunk out.
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_TRUE(reports[i].more) << i;
    EXPECT_FALSE(reports.back().more);
    EXPECT_TRUE(reports.back().suppress);
    // First a replace with an empty list, then one IB per item in order.
    ASSERT_FALSE(reports[0].items.empty());
    // A whole-attribute write of an empty array clears what the client holds, so the items that
    // follow can simply be appended.
    EXPECT_FALSE(reports[0].items[0].listItem);
    EXPECT_EQ(reports[0].items[0].arrayLength, 0u);
    // The model's items count up from this value, so the last of the 400 is 0x10000000 + 399 =
    // 0x1000018F.
    uint64_t expect = 0x10000000;
    size_t items = 0;
    for (const auto& rep : reports) {
        for (const auto& it : rep.items) {
            if (!it.listItem)
                continue;
            // The expected value moves on only for list items and isn't reset between chunks. An
            // item lost, repeated or swapped at a chunk border would therefore fail here.
            EXPECT_EQ(it.scalar, expect++);
            ++items;
        }
    }
    EXPECT_EQ(items, 400u);
    // The read handler has to live from chunk to chunk and be released after the last one. A
    // leaked handler would still be counted here.
    EXPECT_EQ(engine.ActiveReadHandlerCount(), 0u);
}

TEST_F(InteractionModel, WritesAreCheckedForBoundsTypeVersionAndWritability) {
    auto u = [](uint64_t v) {
        return [v](TLVWriter& w) { ASSERT_EQ(w.PutUnsigned(ContextTag(2), v), CHIP_NO_ERROR); };
    };
    auto null = [](TLVWriter& w) { ASSERT_EQ(w.PutNull(ContextTag(2)), CHIP_NO_ERROR); };
    auto text = [](const char* s) {
        return [s](TLVWriter& w) { ASSERT_EQ(w.PutString(ContextTag(2), s), CHIP_NO_ERROR); };
    };
    // Taken before the request goes out. The first successful write in the list changes the
    // cluster's version, so the sixth write, whose value is fine, fails on the version alone.
    const DataVersion v = VersionOf(1, kOnOffCluster);
    const auto statuses = Write({
        {{1, kOnOffCluster, 0x4003}, u(2), std::nullopt},       // in range
        {{1, kOnOffCluster, 0x4003}, u(3), std::nullopt},       // above the maximum
        {{1, kOnOffCluster, 0x4003}, null, std::nullopt},       // nullable
        {{1, kOnOffCluster, 0x0000}, u(1), std::nullopt},       // read-only
        {{1, kOnOffCluster, 0x4001}, text("x"), std::nullopt},  // wrong type
        {{1, kOnOffCluster, 0x4001}, u(5), v},                  // stale version (bumped above)
        {{1, kTestCluster, 0x0001}, text("12345678"), std::nullopt},   // fits 8 characters
        {{1, kTestCluster, 0x0001}, text("123456789"), std::nullopt},  // one too many
        {{9, kOnOffCluster, 0x4001}, u(1), std::nullopt},
        {{1, kTestCluster, 0x0001}, text(""), std::nullopt},  // empty
    });
    // One status per write, in request order. A refused write doesn't stop the ones after it.
    EXPECT_EQ(statuses, (std::vector<Status>{Status::Success, Status::ConstraintError,
                                             Status::Success, Status::UnsupportedWrite,
                                             Status::InvalidDataType, Status::DataVersionMismatch,
                                             Status::Success, Status::ConstraintError,
                                             Status::UnsupportedEndpoint, Status::Success}));
    // Nine bytes are one length byte and up to eight characters. The 0xAA makes sure that the zero
    // found below was really read: "12345678" was stored first, "123456789" was refused, and the
    // empty string then replaced the stored text.
    uint8_t stored[9] = {0xAA};
    ASSERT_EQ(emberAfReadAttribute(1, kTestCluster, 0x0001, stored, sizeof(stored)),
              Status::Success);
    EXPECT_EQ(stored[0], 0);  // length prefix of the empty string
    // Starts at a value other than the expected one, so the check below can't pass without a real
    // read. The null write is the last one that succeeded on this attribute.
    uint8_t raw = 0;
    ASSERT_EQ(emberAfReadAttribute(1, kOnOffCluster, 0x4003, &raw, 1), Status::Success);
    EXPECT_EQ(raw, 0xFF);  // null as stored
}

TEST_F(InteractionModel, PersistentAttributesSurviveARestartAndRamOnesStartFromTheirDefaults) {
    const uint8_t on = 1;
    ASSERT_EQ(emberAfWriteAttribute(1, kOnOffCluster, 0x0000, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE),
              Status::Success);
    // The raw value 7 of a 16-bit attribute, low byte first.
    const uint8_t onTime[2] = {7, 0};
    ASSERT_EQ(emberAfWriteAttribute(1, kOnOffCluster, 0x4001, onTime, ZCL_INT16U_ATTRIBUTE_TYPE),
              Status::Success);
    // Hooks only on a change.
    ASSERT_EQ(emberAfWriteAttribute(1, kOnOffCluster, 0x0000, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE),
              Status::Success);
    // Three writes but two changes: the repeated On value leaves the attribute as it was and calls
    // no hook.
    EXPECT_EQ(Model().postChanges.size(), 2u);
    // Shutting down and starting again on the same storage plays the restart. Whatever lived only
    // in RAM is lost in between.
    ShutdownDataModelHandler();
    ASSERT_EQ(InitDataModelHandler(&storage), CHIP_NO_ERROR);
    uint8_t v[2] = {};
    ASSERT_EQ(emberAfReadAttribute(1, kOnOffCluster, 0x0000, v, 1), Status::Success);
    EXPECT_EQ(v[0], 1);
    ASSERT_EQ(emberAfReadAttribute(1, kOnOffCluster, 0x4001, v, 2), Status::Success);
    // The buffer still held 1 from the read before, so the zero shows that the 7 is gone and the
    // default is back.
    EXPECT_EQ(v[0], 0);
    // Under the key form the firmware's store expects.
    bool found = false;
    // The last three parts of the key are the endpoint, cluster and attribute written above: 1, 6
    // and 0.
    for (const auto& e : storage.entries)
        found = found || e.first == "g/a/1/6/0";
    EXPECT_TRUE(found);
}

TEST_F(InteractionModel, AccessIsCheckedAgainstThePrivilegeEachOperationNeeds) {
    GrantFabric1(Access::Privilege::kOperate);
    // Operate may invoke On but not write StartUpOnOff (Manage).
    EXPECT_EQ(CommandStatus(Invoke({1, kOnOffCluster, 0x01})), Status::Success);
    auto u = [](uint64_t v) {
        return [v](TLVWriter& w) { ASSERT_EQ(w.PutUnsigned(ContextTag(2), v), CHIP_NO_ERROR); };
    };
    // Both writes go to the same cluster with the same value and differ only in the attribute. The
    // refusal thus comes from the privilege that this attribute asks for.
    EXPECT_EQ(Write({{{1, kOnOffCluster, 0x4003}, u(1), std::nullopt}}),
              std::vector<Status>{Status::UnsupportedAccess});
    EXPECT_EQ(Write({{{1, kOnOffCluster, 0x4001}, u(1), std::nullopt}}),
              std::vector<Status>{Status::Success});
    // Without any entry the wildcard read is empty and a concrete one is refused.
    ASSERT_EQ(Access::GetAccessControl().SetEntries(1, nullptr, 0), CHIP_NO_ERROR);
    auto reports = Read({{EndpointId{1}, std::nullopt, std::nullopt}});
    ASSERT_EQ(reports.size(), 1u);
    // A wildcard silently drops what the client may not see, so the read succeeds with nothing in
    // it.
    EXPECT_TRUE(reports[0].items.empty());
    reports = Read({{EndpointId{1}, kOnOffCluster, AttributeId{0}}});
    ASSERT_EQ(reports[0].items.size(), 1u);
    // A concrete path names its target, so the refusal has to be reported for it.
    EXPECT_EQ(reports[0].items[0].status, Status::UnsupportedAccess);
}

TEST_F(InteractionModel, InvokeStatusesForMissingTargetsAndTimedCommands) {
    EXPECT_EQ(CommandStatus(Invoke({1, kOnOffCluster, 0x01})), Status::Success);
    EXPECT_EQ(CommandStatus(Invoke({1, kOnOffCluster, 0x44})), Status::UnsupportedCommand);
    EXPECT_EQ(CommandStatus(Invoke({1, 0x0008, 0x00})), Status::UnsupportedCluster);
    EXPECT_EQ(CommandStatus(Invoke({5, kOnOffCluster, 0x00})), Status::UnsupportedEndpoint);
    // The target exists and the client may use it. It is refused only because the command demands
    // a timed interaction and the request doesn't claim to be one.
    EXPECT_EQ(CommandStatus(Invoke({0, kAdminCommissioningCluster, 0x02})),
              Status::NeedsTimedInteraction);
    // The timed flag without a TimedRequest first.
    const Bytes mismatch = Invoke({0, kAdminCommissioningCluster, 0x02}, true);
    // A wrong timed flag concerns the whole message, so the answer is a StatusResponse and not an
    // InvokeResponse with a status for the command.
    EXPECT_EQ(client.got[0].type, MsgType::StatusResponse);
    EXPECT_EQ(StatusOfResponse(mismatch), Status::TimedRequestMismatch);
}

TEST_F(InteractionModel, TimedInvokeRunsInsideItsWindowAndNotAfterIt) {
    // The same exchange of messages runs twice, and only the time between the two requests
    // differs.
    for (const bool late : {false, true}) {
        Body timed;
        ASSERT_EQ(timed.w.Put(ContextTag(0), uint16_t{500}), CHIP_NO_ERROR);
        client.got.clear();
        // Needed only while the answer to the TimedRequest arrives, so that the exchange is still
        // there for the invoke. It is switched off again right after, and the exchange can end
        // normally with the answer to the command.
        client.keepOpen = true;
        Messaging::ExchangeContext* ec = Send(MsgType::TimedRequest, timed.Finish());
        client.keepOpen = false;
        ASSERT_EQ(client.got.size(), 1u);
        EXPECT_EQ(StatusOfResponse(client.got[0].bytes), Status::Success);
        // The window was opened for 500 ms, so after 600 ms the invoke comes too late.
        if (late)
            clock.Advance(std::chrono::milliseconds(600));
        const Bytes resp = Invoke({0, kAdminCommissioningCluster, 0x02}, true, ec);
        if (late) {
            EXPECT_EQ(client.got[0].type, MsgType::StatusResponse);
            EXPECT_EQ(StatusOfResponse(resp), Status::Timeout);
        } else {
            EXPECT_EQ(CommandStatus(resp), Status::Success);
        }
    }
    // Counts over both passes: the one in time ran the command, and the late one didn't.
    EXPECT_EQ(Model().invoked.size(), 1u);
}

TEST_F(InteractionModel, SubscriptionPrimesReportsChangesAndKeepsAlive) {
    Body body;
    TLVType arr;
    ASSERT_EQ(body.w.Put(ContextTag(0), false), CHIP_NO_ERROR);
    // The minimum interval is 1 second and the maximum, on the next line, is 10. The time steps
    // below are chosen around these two values.
    ASSERT_EQ(body.w.Put(ContextTag(1), uint16_t{1}), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.Put(ContextTag(2), uint16_t{10}), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.StartContainer(ContextTag(3), kTLVType_Array, arr), CHIP_NO_ERROR);
    PutPath(body.w, AnonymousTag(), EndpointId{1}, kOnOffCluster, std::nullopt);
    ASSERT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.Put(ContextTag(7), true), CHIP_NO_ERROR);
    // Has to be set before Send, because the priming report is received and acknowledged while
    // Send is still pumping.
    client.awaitingPriming = true;
    Send(MsgType::SubscribeRequest, body.Finish());
    auto primes = client.OfType(MsgType::ReportData);
    ASSERT_EQ(primes.size(), 1u);
    const Report priming = ParseReport(primes[0].bytes);
    ASSERT_TRUE(priming.subscriptionId.has_value());
    // The subscription covers one cluster, and priming sends all of it: 5 table attributes and 3
    // global lists.
    EXPECT_EQ(priming.items.size(), 8u);
    ASSERT_EQ(client.OfType(MsgType::SubscribeResponse).size(), 1u);
    EXPECT_EQ(engine.ActiveSubscriptionCount(), 1u);

    // A change is reported once the minimum interval has passed, with only what changed.
    client.got.clear();
    const uint8_t on = 1;
    ASSERT_EQ(emberAfWriteAttribute(1, kOnOffCluster, 0x0000, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE),
              Status::Success);
    // 1100 ms is past the minimum of 1 second but far from the maximum of 10, so a report now can
    // only come from the change.
    Advance(std::chrono::milliseconds(1100));
    auto reports = client.OfType(MsgType::ReportData);
    ASSERT_EQ(reports.size(), 1u);
    const Report change = ParseReport(reports[0].bytes);
    // The same id in both reports ties the change to the subscription that was primed.
    EXPECT_EQ(change.subscriptionId, priming.subscriptionId);
    ASSERT_EQ(change.items.size(), 1u);
    EXPECT_EQ(change.items[0].path, (ConcreteAttributePath{1, kOnOffCluster, 0}));
    EXPECT_EQ(change.items[0].scalar, 1u);

    // Nothing changes: an empty report at the maximum interval.
    client.got.clear();
    // Just past the maximum interval of 10 seconds, which leaves time for one keep-alive report
    // and not for two.
    Advance(std::chrono::milliseconds(10100));
    reports = client.OfType(MsgType::ReportData);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(ParseReport(reports[0].bytes).items.empty());

    // A peer that stops answering loses its subscription.
    client.ackReports = false;
    // Long enough for the next keep-alive to fall due, go unanswered and end the subscription.
    Advance(std::chrono::milliseconds(60000));
    EXPECT_EQ(engine.ActiveSubscriptionCount(), 0u);
}

TEST_F(InteractionModel, EventsAreReadWithTheirFilterAndOnlyByTheirFabric) {
    EventManagement& log = EventManagement::Instance();
    // The log is one shared instance, so events from elsewhere must go before the exact numbers
    // are compared.
    log.Clear();
    EventNumber first, second, foreign;
    auto noFields = [](TLVWriter&) { return CHIP_NO_ERROR; };
    ASSERT_EQ(log.LogEvent({1, kOnOffCluster, 0}, PriorityLevel::kInfo, kUndefinedFabricIndex,
                           noFields, first),
              CHIP_NO_ERROR);
    // Belongs to fabric 2, while the client acts on fabric 1. It has the same event id and
    // endpoint as the first event, so only the fabric can keep it out of the results.
    ASSERT_EQ(log.LogEvent({1, kOnOffCluster, 0}, PriorityLevel::kInfo, 2, noFields, foreign),
              CHIP_NO_ERROR);
    ASSERT_EQ(log.LogEvent({1, kOnOffCluster, 1}, PriorityLevel::kCritical, 1, noFields, second),
              CHIP_NO_ERROR);
    // Reads events of endpoint 1, optionally limited to one event id and to numbers from min
    // upwards, and returns the numbers reported. The path leaves the cluster out, which makes it a
    // wildcard.
    auto read = [&](std::optional<EventId> event, std::optional<EventNumber> min) {
        Body body;
        TLVType arr, filter;
        EXPECT_EQ(body.w.StartContainer(ContextTag(1), kTLVType_Array, arr), CHIP_NO_ERROR);
        TLVType p;
        EXPECT_EQ(body.w.StartContainer(AnonymousTag(), kTLVType_List, p), CHIP_NO_ERROR);
        // Event paths have their own numbering: endpoint is 1 and event 3, so PutPath doesn't fit
        // here either.
        EXPECT_EQ(body.w.Put(ContextTag(1), EndpointId{1}), CHIP_NO_ERROR);
        if (event) {
            EXPECT_EQ(body.w.Put(ContextTag(3), *event), CHIP_NO_ERROR);
        }
        EXPECT_EQ(body.w.EndContainer(p), CHIP_NO_ERROR);
        EXPECT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
        if (min) {
            EXPECT_EQ(body.w.StartContainer(ContextTag(2), kTLVType_Array, arr), CHIP_NO_ERROR);
            EXPECT_EQ(body.w.StartContainer(AnonymousTag(), kTLVType_Structure, filter),
                      CHIP_NO_ERROR);
            EXPECT_EQ(body.w.Put(ContextTag(1), *min), CHIP_NO_ERROR);
            EXPECT_EQ(body.w.EndContainer(filter), CHIP_NO_ERROR);
            EXPECT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
        }
        client.got.clear();
        Send(MsgType::ReadRequest, body.Finish());
        const auto reports = client.OfType(MsgType::ReportData);
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? std::vector<uint64_t>()
                               : ParseReport(reports[0].bytes).eventNumbers;
    };
    // The other fabric's event stays hidden.
    EXPECT_EQ(read(std::nullopt, std::nullopt), (std::vector<uint64_t>{first, second}));
    // The lower bound is inclusive: asking from the number of the second event still returns that
    // event.
    EXPECT_EQ(read(std::nullopt, second), (std::vector<uint64_t>{second}));
    // Two logged events have id 0, but one of them is foreign, so a single number remains.
    EXPECT_EQ(read(EventId{0}, std::nullopt), (std::vector<uint64_t>{first}));
    (void)foreign;
}

TEST_F(InteractionModel, SubscribedEventsArePrimedAndNewOnesReported) {
    EventManagement& log = EventManagement::Instance();
    log.Clear();
    auto noFields = [](TLVWriter&) { return CHIP_NO_ERROR; };
    EventNumber old, fresh;
    ASSERT_EQ(log.LogEvent({1, kOnOffCluster, 0}, PriorityLevel::kInfo, kUndefinedFabricIndex,
                           noFields, old),
              CHIP_NO_ERROR);
    Body body;
    TLVType arr, p;
    // With a minimum interval of 0 a new event needn't wait. The maximum of 30 seconds keeps
    // keep-alive reports out of the 200 ms that are waited below.
    ASSERT_EQ(body.w.Put(ContextTag(1), uint16_t{0}), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.Put(ContextTag(2), uint16_t{30}), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.StartContainer(ContextTag(4), kTLVType_Array, arr), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.StartContainer(AnonymousTag(), kTLVType_List, p), CHIP_NO_ERROR);
    // Only the cluster is given, so events of any endpoint and any id in that cluster match.
    ASSERT_EQ(body.w.Put(ContextTag(2), kOnOffCluster), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.EndContainer(p), CHIP_NO_ERROR);
    ASSERT_EQ(body.w.EndContainer(arr), CHIP_NO_ERROR);
    client.awaitingPriming = true;
    Send(MsgType::SubscribeRequest, body.Finish());
    auto reports = client.OfType(MsgType::ReportData);
    ASSERT_EQ(reports.size(), 1u);
    // Priming delivers what was logged before the subscription existed.
    EXPECT_EQ(ParseReport(reports[0].bytes).eventNumbers, std::vector<uint64_t>{old});
    ASSERT_EQ(engine.ActiveSubscriptionCount(), 1u);

    client.got.clear();
    ASSERT_EQ(log.LogEvent({1, kOnOffCluster, 1}, PriorityLevel::kInfo, kUndefinedFabricIndex,
                           noFields, fresh),
              CHIP_NO_ERROR);
    // Another cluster's event is not this subscription's business.
    EventNumber other;
    ASSERT_EQ(log.LogEvent({1, kTestCluster, 0}, PriorityLevel::kInfo, kUndefinedFabricIndex,
                           noFields, other),
              CHIP_NO_ERROR);
    Advance(std::chrono::milliseconds(200));
    reports = client.OfType(MsgType::ReportData);
    ASSERT_EQ(reports.size(), 1u);
    const Report change = ParseReport(reports[0].bytes);
    // An event alone triggers the report, with no attribute data sent along.
    EXPECT_TRUE(change.items.empty());
    // The primed event isn't sent again, and the event of the other cluster is missing.
    EXPECT_EQ(change.eventNumbers, std::vector<uint64_t>{fresh});
}

TEST_F(InteractionModel, MalformedRequestsAreRefusedWithoutChangingAnything) {
    const std::vector<std::pair<MsgType, Bytes>> cases = {
        {MsgType::ReadRequest, {0x15, 0x36, 0x00, 0x17, 0x24, 0x02}},  // truncated path
        {MsgType::ReadRequest, {0x15, 0x18}},                          // no paths at all
        {MsgType::WriteRequest,
         {0x15, 0x36, 0x02, 0x15, 0x18, 0x18, 0x18}},                     // data IB without path
        {MsgType::InvokeCommandRequest, {0x15, 0x36, 0x02, 0x18, 0x18}},  // no command
        {MsgType::StatusResponse, {0x15, 0x24, 0x00, 0x00, 0x18}},        // unsolicited status
        {static_cast<MsgType>(0x33), {0x15, 0x18}},                       // unknown opcode
    };
    // A write that got through would change this version, so comparing it at the end shows that
    // the cluster was left alone.
    const DataVersion before = VersionOf(1, kOnOffCluster);
    for (const auto& [type, bytes] : cases) {
        client.got.clear();
        // The bytes go out as they are, without Body, which would always add a revision field and
        // close the structure properly.
        Send(type, System::PacketBufferHandle::NewWithData(bytes.data(), bytes.size()));
        // Fatal, because the next lines index the first message.
        ASSERT_EQ(client.got.size(), 1u) << static_cast<int>(type);
        EXPECT_EQ(client.got[0].type, MsgType::StatusResponse);
        EXPECT_EQ(StatusOfResponse(client.got[0].bytes), Status::InvalidAction)
            << static_cast<int>(type);
    }
    EXPECT_EQ(VersionOf(1, kOnOffCluster), before);
    EXPECT_TRUE(Model().invoked.empty());
    EXPECT_EQ(engine.ActiveReadHandlerCount(), 0u);
}

// Requests longer than the device takes: one path or command too many is refused whole with
// the status the interaction has for it, and leaves no handler, subscription or change behind.
TEST_F(InteractionModel, OversizeRequestListsAreRefusedWithoutChangingAnything) {
    // Repeats one valid path n times. As each path would be accepted by itself, only their number
    // can be the reason for a refusal.
    auto attributePaths = [](TLVWriter& w, Tag tag, size_t n) {
        TLVType arr;
        EXPECT_EQ(w.StartContainer(tag, kTLVType_Array, arr), CHIP_NO_ERROR);
        for (size_t i = 0; i < n; ++i)
            PutPath(w, AnonymousTag(), EndpointId{1}, kOnOffCluster, AttributeId{0});
        EXPECT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
    };
    // Writes one complete and valid On command, so that sending it twice is wrong only in the
    // count.
    auto command = [](TLVWriter& w) {
        TLVType cmd, fields;
        EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, cmd), CHIP_NO_ERROR);
        EXPECT_EQ(EncodeCommandPathIB(w, ContextTag(0), {1, kOnOffCluster, 0x01}), CHIP_NO_ERROR);
        EXPECT_EQ(w.StartContainer(ContextTag(1), kTLVType_Structure, fields), CHIP_NO_ERROR);
        EXPECT_EQ(w.EndContainer(fields), CHIP_NO_ERROR);
        EXPECT_EQ(w.EndContainer(cmd), CHIP_NO_ERROR);
    };
    // The name appears in failure messages, fill writes the fields into an already opened body,
    // and status is what the whole request must be answered with.
    struct Case {
        const char* name;
        MsgType type;
        std::function<void(TLVWriter&)> fill;
        Status status;
    };
    const Case cases[] = {
        {"read: one attribute path too many", MsgType::ReadRequest,
         [&](TLVWriter& w) {
             // One more than the limit is the smallest request that must be refused. It still has
             // to fit into the 1024 bytes of Body.
             attributePaths(w, ContextTag(0), kMaxPathsPerRequest + 1);
             EXPECT_EQ(w.Put(ContextTag(3), true), CHIP_NO_ERROR);
         },
         Status::PathsExhausted},
        {"read: one event path too many", MsgType::ReadRequest,
         [&](TLVWriter& w) {
             TLVType arr, path;
             EXPECT_EQ(w.StartContainer(ContextTag(1), kTLVType_Array, arr), CHIP_NO_ERROR);
             for (size_t i = 0; i < kMaxEventPathsPerRequest + 1; ++i) {
                 EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_List, path), CHIP_NO_ERROR);
                 EXPECT_EQ(w.Put(ContextTag(1), EndpointId{1}), CHIP_NO_ERROR);
                 EXPECT_EQ(w.EndContainer(path), CHIP_NO_ERROR);
             }
             EXPECT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(3), true), CHIP_NO_ERROR);
         },
         Status::PathsExhausted},
        {"subscribe: one attribute path too many", MsgType::SubscribeRequest,
         [&](TLVWriter& w) {
             EXPECT_EQ(w.Put(ContextTag(0), false), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(1), uint16_t{1}), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(2), uint16_t{10}), CHIP_NO_ERROR);
             // A subscription carries its attribute paths under tag 3, where a read uses 0, which
             // is why the helper takes the tag as an argument.
             attributePaths(w, ContextTag(3), kMaxPathsPerRequest + 1);
             EXPECT_EQ(w.Put(ContextTag(7), true), CHIP_NO_ERROR);
         },
         Status::PathsExhausted},
        {"invoke: two commands", MsgType::InvokeCommandRequest,
         [&](TLVWriter& w) {
             TLVType arr;
             EXPECT_EQ(w.Put(ContextTag(0), false), CHIP_NO_ERROR);
             EXPECT_EQ(w.Put(ContextTag(1), false), CHIP_NO_ERROR);
             EXPECT_EQ(w.StartContainer(ContextTag(2), kTLVType_Array, arr), CHIP_NO_ERROR);
             command(w);
             command(w);
             EXPECT_EQ(w.EndContainer(arr), CHIP_NO_ERROR);
         },
         Status::InvalidAction},
    };
    const DataVersion before = VersionOf(1, kOnOffCluster);
    for (const auto& c : cases) {
        // Adds the name of the case to any failure in this pass, as the assertions are the same
        // lines for all cases.
        SCOPED_TRACE(c.name);
        Body body;
        c.fill(body.w);
        client.got.clear();
        Send(c.type, body.Finish());
        ASSERT_EQ(client.got.size(), 1u);
        EXPECT_EQ(client.got[0].type, MsgType::StatusResponse);
        EXPECT_EQ(StatusOfResponse(client.got[0].bytes), c.status);
        // Checked in each pass, so a handler left behind is pinned on the request that caused it.
        EXPECT_EQ(engine.ActiveReadHandlerCount(), 0u);
        EXPECT_EQ(engine.ActiveSubscriptionCount(), 0u);
    }
    EXPECT_EQ(VersionOf(1, kOnOffCluster), before);
    // The first of the two commands was valid by itself, so an empty record shows that the count
    // was checked before anything ran.
    EXPECT_TRUE(Model().invoked.empty());
}

}  // namespace
