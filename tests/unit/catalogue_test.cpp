/*
 * Builds the endpoint catalogue from a fake of the system's endpoint services and checks its
 * records, its defaults, the lookups by name and the freeing. The catalogue is process-wide, so
 * the fixture frees it on both sides of a test. A test first changes the fake and then builds,
 * because an existing catalogue does not follow later changes. The last test runs lookups against
 * a second thread that keeps building and freeing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "devices/audio_library.h"
#include "devices/endpoint_catalogue.h"
#include "fakes/fake_endpoints.h"

namespace {
// Null becomes a text of its own, so that a lookup that found nothing and an empty id compare as
// different.
std::u16string IdText(const TvChar16* id) {
    return id ? std::u16string(id) : u"(null)";
}

class Catalogue : public ::testing::Test {
  protected:
    void SetUp() override {
        // A catalogue left by an earlier test would make the next build return 1 and keep the old
        // records.
        FreeEndpointCatalogue();
        // Enumeration order: render, capture, render, capture.
        fake.Add(u"sink.handset", up_direction::output, u"QUIVEK USB PHONE Analog Stereo");
        fake.Add(u"source.handset", up_direction::input, u"QUIVEK USB PHONE Mono");
        fake.Add(u"sink.builtin", up_direction::output, u"Built-in Audio Analog Stereo");
        fake.Add(u"source.builtin", up_direction::input, u"Built-in Audio Microphone");
        fake.renderDefault = u"sink.builtin";
        fake.captureDefault = u"source.handset";
    }
    void TearDown() override { FreeEndpointCatalogue(); }

    // Expects a fresh build (0, not the 1 of an existing catalogue), so a test calls it once per
    // catalogue. The reference is good until FreeEndpointCatalogue. A missing catalogue throws
    // because gtest's ASSERT macros need a function that returns void.
    const EndpointCatalogue& Built() {
        EXPECT_EQ(BuildEndpointCatalogue(), 0);
        const EndpointCatalogue* c = CurrentEndpointCatalogue();
        if (!c) throw std::runtime_error("no catalogue");
        return *c;
    }

    FakeEndpointServices fake;
    // Declared after fake, so it is destroyed first and does not outlive the object it refers to.
    ScopedEndpointServices installed{fake};
};

TEST_F(Catalogue, RecordsFollowTheEnumerationWithTheirDefaults) {
    const EndpointCatalogue& c = Built();
    ASSERT_EQ(c.recordCount, 4u);
    const struct {
        const char16_t* id;
        up_direction flow;
        const char* name;
    } expected[] = {
        {u"sink.handset", up_direction::output, "QUIVEK USB PHONE Analog Stereo"},
        {u"source.handset", up_direction::input, "QUIVEK USB PHONE Mono"},
        {u"sink.builtin", up_direction::output, "Built-in Audio Analog Stereo"},
        {u"source.builtin", up_direction::input, "Built-in Audio Microphone"},
    };
    for (uint32_t j = 0; j < c.recordCount; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(IdText(c.records[j].endpointId), expected[j].id);
        EXPECT_EQ(c.records[j].dataFlow, expected[j].flow);
        EXPECT_STREQ(c.records[j].friendlyName.get(), expected[j].name);
    }
    EXPECT_EQ(IdText(c.renderDefaultId), u"sink.builtin");
    // The index counts records of both directions together: the built-in sink is the second render
    // endpoint but the third record, hence 2.
    EXPECT_EQ(c.renderDefaultIndex, 2);
    EXPECT_EQ(IdText(c.captureDefaultId), u"source.handset");
    EXPECT_EQ(c.captureDefaultIndex, 1);
}

TEST_F(Catalogue, NoDefaultCaptureEndpointLeavesItsIdEmptyAndIndexZero) {
    fake.captureDefault.clear();
    const EndpointCatalogue& c = Built();
    // Index 0 is also the index of a real record, so the empty id is what tells that there is no
    // default.
    EXPECT_EQ(c.captureDefaultId[0], 0);
    EXPECT_EQ(c.captureDefaultIndex, 0);
    EXPECT_EQ(c.renderDefaultIndex, 2);
}

TEST_F(Catalogue, DefaultIdsAreComparedWhole) {
    // A record whose id only starts with the default's must not take its place.
    fake.endpoints.insert(fake.endpoints.begin(), FakeEndpoint{});
    // The longer id stands first and pushes sink.builtin from index 2 to 3. A comparison of the
    // leading characters alone would stop at index 0.
    fake.endpoints.front().id = u"sink.builtin.extra";
    fake.endpoints.front().friendlyName = u"Extra";
    fake.renderDefault = u"sink.builtin";
    const EndpointCatalogue& c = Built();
    EXPECT_EQ(c.renderDefaultIndex, 3);
}

TEST_F(Catalogue, NamelessEndpointIsNamedByItsIndexAndFlowlessCountsAsRender) {
    FakeEndpoint& nameless = fake.Add(u"odd", std::nullopt, u"");
    nameless.hasFriendlyName = false;
    // Add put the endpoint last, at index 4. The swap moves it to 3, which shows that the number
    // in the made-up name is the position in the whole list. After the swap the reference above
    // denotes the microphone, so the flag had to be cleared before.
    std::swap(fake.endpoints[3], fake.endpoints[4]);  // the nameless one at index 3
    const EndpointCatalogue& c = Built();
    ASSERT_EQ(c.recordCount, 5u);
    EXPECT_STREQ(c.records[3].friendlyName.get(), "baddev3");
    EXPECT_EQ(c.records[3].dataFlow, up_direction::output);
    EXPECT_STREQ(c.records[4].friendlyName.get(), "Built-in Audio Microphone");
}

TEST_F(Catalogue, EmptyFriendlyNameStaysEmpty) {
    fake.Add(u"blank", up_direction::input, u"");
    const EndpointCatalogue& c = Built();
    EXPECT_STREQ(c.records[4].friendlyName.get(), "");
}

TEST_F(Catalogue, LongIdsAndNamesAreCutToTheirLimits) {
    // The two limits count different units: an id keeps 511 UTF-16 units, a name 511 bytes after
    // its conversion. With plain letters both cuts of 600 fall at 511; the wide and paired names
    // show that a character which does not fit whole is left out.
    std::u16string longId(600, u'i');
    std::u16string longName(600, u'n');
    // 255 two-byte letters give 510 bytes; the next one would need 512.
    std::u16string wideName(300, u'\u00e9');
    // A pair cut in half is dropped whole: 510 bytes of 'x', then a 4-byte character.
    std::u16string pairName = std::u16string(510, u'x') + u"\U0001F600";
    fake.Add(longId, up_direction::output, longName);
    fake.Add(u"wide", up_direction::output, wideName);
    fake.Add(u"pair", up_direction::output, pairName);
    const EndpointCatalogue& c = Built();
    ASSERT_EQ(c.recordCount, 7u);
    EXPECT_EQ(IdText(c.records[4].endpointId), longId.substr(0, 511));
    EXPECT_EQ(std::string(c.records[4].friendlyName.get()), std::string(511, 'n'));
    std::string wide(c.records[5].friendlyName.get());
    EXPECT_EQ(wide.size(), 510u);
    EXPECT_EQ(wide.substr(0, 2), "\xc3\xa9");
    EXPECT_EQ(std::string(c.records[6].friendlyName.get()), std::string(510, 'x'));
}

TEST_F(Catalogue, FriendlyNamesAreConvertedToTheSystemCodePage) {
    fake.Add(u"fr", up_direction::output, u"Haut-parleur \u00e9");
    const EndpointCatalogue& c = Built();
    // C3 A9 is the UTF-8 form of U+00E9, so the expected text takes the system code page to be
    // UTF-8.
    EXPECT_STREQ(c.records[4].friendlyName.get(), "Haut-parleur \xc3\xa9");
}

TEST_F(Catalogue, FindEndpointIdMatchesByContainmentAndDirection) {
    // This name contains that of sink.handset whole, so the output searches below have two
    // candidates and must return the earlier record. It also puts the searched text in the middle
    // of a name.
    fake.Add(u"sink.second", up_direction::output, u"Second QUIVEK USB PHONE Analog Stereo");
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    const struct {
        const char* name;
        up_direction flow;
        const char16_t* expected;  // null: nothing found
    } cases[] = {
        {"Analog Stereo", up_direction::input, nullptr},  // only render endpoints have it
        {"Analog Stereo", up_direction::output, u"sink.handset"},
        {"QUIVEK USB PHONE", up_direction::output,
         u"sink.handset"},  // the first of two in catalogue order
        {"QUIVEK USB PHONE", up_direction::input, u"source.handset"},
        {"Built-in Audio", up_direction::input, u"source.builtin"},
        {"Microphone", up_direction::input, u"source.builtin"},
        {"", up_direction::input, u"source.handset"},  // empty: the first record of the direction
        {"", up_direction::output, u"sink.handset"},
        {"quivek usb phone", up_direction::output, nullptr},  // case-sensitive
        {"Nothing like it", up_direction::output, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.name) +
                     (t.flow == up_direction::input ? " / input" : " / output"));
        const TvChar16* found = FindEndpointId(t.name, t.flow);
        EXPECT_EQ(IdText(found), t.expected ? t.expected : u"(null)");
        // Left uninitialised on purpose of the check below: a lookup that finds nothing must still
        // write an empty id, or the comparison would read leftover characters.
        TvChar16 copy[kEndpointIdCapacity];
        EXPECT_EQ(FindEndpointIdCopy(t.name, t.flow, copy), t.expected != nullptr);
        EXPECT_EQ(IdText(copy), t.expected ? t.expected : u"");
    }
    // A null name finds nothing, unlike the empty name, which every record of the direction
    // contains.
    EXPECT_EQ(FindEndpointId(nullptr, up_direction::output), nullptr);
}

TEST_F(Catalogue, FindEndpointIdBuildsTheCatalogueWhenThereIsNone) {
    ASSERT_EQ(CurrentEndpointCatalogue(), nullptr);
    EXPECT_EQ(IdText(FindEndpointId("Built-in", up_direction::output)), u"sink.builtin");
    EXPECT_NE(CurrentEndpointCatalogue(), nullptr);
    EXPECT_EQ(fake.enumerateCalls, 1);
}

TEST_F(Catalogue, BuildingTwiceKeepsTheFirstCatalogue) {
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    const EndpointCatalogue* first = CurrentEndpointCatalogue();
    // The fake is emptied while the catalogue exists. The second build returns 1 and leaves the
    // four records and the enumeration count as they were.
    fake.endpoints.clear();
    fake.renderDefault = fake.captureDefault = u"";
    EXPECT_EQ(BuildEndpointCatalogue(), 1);
    EXPECT_EQ(CurrentEndpointCatalogue(), first);
    EXPECT_EQ(first->recordCount, 4u);
    EXPECT_EQ(fake.enumerateCalls, 1);
    // Freed, the next build sees the system as it is now.
    EXPECT_EQ(FreeEndpointCatalogue(), 0);
    EXPECT_EQ(Built().recordCount, 0u);
}

TEST_F(Catalogue, FreeingWithoutACatalogueReportsMinusOne) {
    EXPECT_EQ(FreeEndpointCatalogue(), -1);
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    EXPECT_EQ(FreeEndpointCatalogue(), 0);
    EXPECT_EQ(CurrentEndpointCatalogue(), nullptr);
    EXPECT_EQ(FreeEndpointCatalogue(), -1);
}

TEST_F(Catalogue, FailedBuildLeavesNoCatalogue) {
    const struct {
        const char* what;
        // A pointer to member lets a row name the result that it makes fail, so one loop can set
        // it and put it back to 0.
        int FakeEndpointServices::*field;
        int value;
        int expected;  // 0: any failure
    } cases[] = {
        {"services unusable on this thread", &FakeEndpointServices::prepareResult, -5,
         kCatalogueNoServices},
        {"default render query fails", &FakeEndpointServices::renderDefaultResult,
         UP_ENDPOINT_UNREACHABLE, 0},
        {"default capture query fails", &FakeEndpointServices::captureDefaultResult,
         UP_ENDPOINT_FAILED, 0},
        {"enumeration fails", &FakeEndpointServices::enumerateResult, UP_ENDPOINT_FAILED, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        fake.*t.field = t.value;
        int rc = BuildEndpointCatalogue();
        if (t.expected) {
            EXPECT_EQ(rc, t.expected);
        } else {
            EXPECT_NE(rc, 0);
            // 1 reports a catalogue that was already there, so it would not count as a failure.
            EXPECT_NE(rc, 1);
        }
        EXPECT_EQ(CurrentEndpointCatalogue(), nullptr);
        EXPECT_EQ(FindEndpointId("Built-in", up_direction::output),
                  nullptr);  // tries again, fails again
        fake.*t.field = 0;
        // Once the services answer, a lookup builds the catalogue it lacked.
        EXPECT_EQ(IdText(FindEndpointId("Built-in", up_direction::output)), u"sink.builtin");
        // The lookup above left a catalogue. If it stayed, the next row's build would return 1
        // without reaching the failing service.
        FreeEndpointCatalogue();
    }
}

TEST_F(Catalogue, DefaultThatIsNotEnumeratedLeavesIndexZero) {
    fake.renderDefault = u"sink.gone";
    const EndpointCatalogue& c = Built();
    // The id is kept as the system gave it even though no record has it; index 0 therefore does
    // not prove that record 0 is the default.
    EXPECT_EQ(IdText(c.renderDefaultId), u"sink.gone");
    EXPECT_EQ(c.renderDefaultIndex, 0);
}

// A lookup on one thread while another builds and frees must never see a freed record.
TEST_F(Catalogue, LookupsDoNotMeetTheCatalogueBeingFreed) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            BuildEndpointCatalogue();
            FreeEndpointCatalogue();
        }
    });
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        TvChar16 id[kEndpointIdCapacity];
        // The copy is made into the caller's own buffer, so this lookup needs no lock around it
        // and the id stays readable after the other thread frees the catalogue.
        if (FindEndpointIdCopy("Built-in Audio", up_direction::input, id)) {
            ++found;
            ASSERT_EQ(IdText(id), u"source.builtin");
        }
        {
            // FindEndpointId returns a pointer into the catalogue. The lock is held until the id
            // has been compared, since the other thread could otherwise free the record in
            // between.
            std::lock_guard<AudioLibraryLock> hold(AudioLibraryMutex());
            const TvChar16* held = FindEndpointId("QUIVEK", up_direction::output);
            ASSERT_EQ(IdText(held), u"sink.handset");
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(found, 2000);  // with no catalogue, a lookup builds one
}
}  // namespace
