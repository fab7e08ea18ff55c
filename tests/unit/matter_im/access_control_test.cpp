/*
 * Tests access decisions in two halves: the table that maps a request to the privilege it needs,
 * and the entries that decide whether a peer holds that privilege. The halves are kept apart, so
 * Check is given its privilege by hand and not from RequiredPrivilege. The fixture pairs an
 * AccessControl with in-memory storage, and further AccessControl objects on the same storage show
 * what was persisted.
 */
#include <gtest/gtest.h>

#include "chip/app/access_control.h"
#include "test_model.h"

using namespace chip;
using namespace chip::Access;
using chip::app::Status;

namespace {

using enum RequestType;
using enum Privilege;

TEST(PrivilegeTable, OverridesAndDefaults) {
    struct Case {
        RequestPath path;
        Privilege want;
    };
    // Exceptions stand beside ordinary rows of the same cluster: in 0x0006, writing attribute
    // 0x4003 needs kManage, while writing 0x4001 needs only kOperate. The third number is an
    // attribute, command or event id depending on the type, so the type is part of the lookup.
    const Case cases[] = {
        {{0, 0x001F, 0x0000, kAttributeRead}, kAdminister},   // ACL
        {{0, 0x003E, 0x0000, kAttributeRead}, kAdminister},   // NOCs
        {{0, 0x003E, 0x0001, kAttributeRead}, kView},         // Fabrics
        {{1, 0x0006, 0x4003, kAttributeWrite}, kManage},      // StartUpOnOff
        {{1, 0x0006, 0x4001, kAttributeWrite}, kOperate},     // OnTime
        {{0, 0x0028, 0x0006, kAttributeWrite}, kAdminister},  // Location
        {{0, 0x0028, 0x0005, kAttributeWrite}, kManage},      // NodeLabel
        {{0, 0x0030, 0x0000, kAttributeWrite}, kAdminister},  // Breadcrumb
        {{1, 0x0003, 0x40, kCommandInvoke}, kManage},         // TriggerEffect
        {{1, 0x0004, 0x01, kCommandInvoke}, kOperate},        // ViewGroup
        {{0, 0x003E, 0x0B, kCommandInvoke}, kAdminister},     // AddTrustedRootCertificate
        {{0, 0x0033, 0x01, kCommandInvoke}, kOperate},        // TimeSnapshot
        {{1, 0x0006, 0x02, kCommandInvoke}, kOperate},        // Toggle
        {{0, 0x001F, 0x00, kEventRead}, kAdminister},
        {{0, 0x0028, 0x00, kEventRead}, kView},
        // The lookup ignores the endpoint.
        {{7, 0x003C, 0x00, kCommandInvoke}, kAdminister},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequiredPrivilege(c.path), c.want)
            << c.path.cluster << "/" << c.path.entity << " type " << static_cast<int>(c.path.type);
}

// Inclusion works in one direction: kManage covers kOperate but not kAdminister.
TEST(PrivilegeTable, Inclusion) {
    EXPECT_TRUE(PrivilegeIncludes(kAdminister, kView));
    EXPECT_TRUE(PrivilegeIncludes(kManage, kOperate));
    EXPECT_FALSE(PrivilegeIncludes(kManage, kAdminister));
    EXPECT_FALSE(PrivilegeIncludes(kOperate, kManage));
    EXPECT_TRUE(PrivilegeIncludes(kProxyView, kView));
    EXPECT_FALSE(PrivilegeIncludes(kView, kOperate));
}

class Acl : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(acl.Init(&storage), CHIP_NO_ERROR); }
    // Appends the subjects without a bounds check, so the list must fit the entry's array. Targets
    // stay empty for the test to add.
    static Entry CaseEntry(FabricIndex f, Privilege p, std::initializer_list<NodeId> subjects) {
        Entry e;
        e.fabricIndex = f;
        e.privilege = p;
        e.authMode = AuthMode::kCase;
        for (NodeId s : subjects)
            e.subjects[e.subjectCount++] = s;
        return e;
    }
    // Fills only the first CAT slot; 0 stands for a peer without a CAT.
    static SubjectDescriptor Peer(FabricIndex f, NodeId n, uint32_t cat = 0) {
        SubjectDescriptor d;
        d.fabricIndex = f;
        d.authMode = AuthMode::kCase;
        d.subject = n;
        d.cats[0] = cat;
        return d;
    }
    chip::testing::MemoryStorage storage;
    AccessControl acl;
};

TEST_F(Acl, SubjectsCatsTargetsAndFabricsDecide) {
    Entry operate =
        CaseEntry(1, kOperate, {0x1111, 0xFFFFFFFD00020003ull});  // node, or CAT 2 version >= 3
    // Only the endpoint is set, so the entry covers whatever cluster is on endpoint 1.
    operate.targets[operate.targetCount++].endpoint = EndpointId{1};
    ASSERT_EQ(acl.SetEntries(1, &operate, 1), CHIP_NO_ERROR);
    const RequestPath toggle{1, 0x0006, 0x02, kCommandInvoke};
    const RequestPath rootRead{0, 0x0028, 0x0001, kAttributeRead};
    EXPECT_EQ(acl.Check(Peer(1, 0x1111), toggle, kOperate), Status::Success);
    EXPECT_EQ(acl.Check(Peer(1, 0x1111), toggle, kManage), Status::UnsupportedAccess);
    // kOperate includes kView, so the privilege would do and only the endpoint causes the refusal.
    EXPECT_EQ(acl.Check(Peer(1, 0x1111), rootRead, kView),
              Status::UnsupportedAccess);  // not its endpoint
    EXPECT_EQ(acl.Check(Peer(1, 0x2222), toggle, kOperate), Status::UnsupportedAccess);
    // Node 0x2222 is not listed, so the CAT decides: 0x00020004 is identifier 2 in version 4,
    // which meets the minimum of 3, while 0x00020002 below is version 2 and fails.
    EXPECT_EQ(acl.Check(Peer(1, 0x2222, 0x00020004), toggle, kOperate), Status::Success);
    EXPECT_EQ(acl.Check(Peer(1, 0x2222, 0x00020002), toggle, kOperate), Status::UnsupportedAccess);
    // A node id counts only within its fabric, so the same number on fabric 2 is another peer.
    EXPECT_EQ(acl.Check(Peer(2, 0x1111), toggle, kOperate), Status::UnsupportedAccess);
    // A PASE peer gets kAdminister without a matching entry, even on an endpoint that the stored
    // entry does not cover.
    SubjectDescriptor pase;
    pase.authMode = AuthMode::kPase;
    EXPECT_EQ(acl.Check(pase, rootRead, kAdminister), Status::Success);
    EXPECT_EQ(acl.Check(SubjectDescriptor(), rootRead, kView), Status::UnsupportedAccess);
}

TEST_F(Acl, MalformedEntriesAndOverfullFabricsAreRefused) {
    // Each entry breaks one rule: kAdminister for group authentication, node id 0 as a subject, a
    // counted target with no field set, and a privilege value of 3.
    Entry groupAdmin = CaseEntry(1, kAdminister, {});
    groupAdmin.authMode = AuthMode::kGroup;
    Entry badSubject = CaseEntry(1, kView, {0});
    Entry emptyTarget = CaseEntry(1, kView, {0x1});
    emptyTarget.targetCount = 1;
    Entry badPrivilege = CaseEntry(1, static_cast<Privilege>(3), {0x1});
    for (const Entry& e : {groupAdmin, badSubject, emptyTarget, badPrivilege})
        EXPECT_EQ(acl.AppendEntry(e), CHIP_ERROR_INVALID_ARGUMENT);
    // The refused entries must not have used up any room: the fabric still takes its full quota,
    // and the next entry fails for lack of space although it is well formed.
    for (size_t i = 0; i < kEntriesPerFabric; ++i)
        ASSERT_EQ(acl.AppendEntry(CaseEntry(1, kView, {static_cast<NodeId>(0x10 + i)})),
                  CHIP_NO_ERROR);
    EXPECT_EQ(acl.AppendEntry(CaseEntry(1, kView, {0x99})), CHIP_ERROR_NO_MEMORY);
    EXPECT_EQ(acl.EntryCount(1), kEntriesPerFabric);
}

TEST_F(Acl, EntriesPersistPerFabricAndGoWithTheirFabric) {
    Entry admin = CaseEntry(1, kAdminister, {0x1111});
    Entry view = CaseEntry(2, kView, {0x2222});
    view.targets[view.targetCount++].cluster = ClusterId{0x0006};
    ASSERT_EQ(acl.AppendEntry(admin), CHIP_NO_ERROR);
    ASSERT_EQ(acl.AppendEntry(view), CHIP_NO_ERROR);
    AccessControl reloaded;
    ASSERT_EQ(reloaded.Init(&storage), CHIP_NO_ERROR);
    ASSERT_EQ(reloaded.EntryCount(1), 1u);
    ASSERT_EQ(reloaded.EntryCount(2), 1u);
    // The index counts within the fabric, so 0 is the first entry of fabric 2 although fabric 1's
    // entry was added earlier.
    const Entry* e = reloaded.GetEntry(2, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->privilege, kView);
    ASSERT_EQ(e->targetCount, 1);
    EXPECT_EQ(e->targets[0].cluster, ClusterId{0x0006});
    // An unset endpoint must come back as unset and not as 0, which is a real endpoint and would
    // narrow the entry to it.
    EXPECT_FALSE(e->targets[0].endpoint.has_value());
    // Nothing is called between this and the next load, so the removal itself has to reach
    // storage.
    reloaded.RemoveFabric(2);
    AccessControl again;
    ASSERT_EQ(again.Init(&storage), CHIP_NO_ERROR);
    EXPECT_EQ(again.EntryCount(2), 0u);
    EXPECT_EQ(again.EntryCount(1), 1u);
}

}  // namespace
