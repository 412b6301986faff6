#include "connector/sharing/guestnames.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace connector {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Guest guest(const char* device, const char* person, const char* name, const char* app, const char* invite,
            bool removed = false) {
  Guest g{.DeviceID = device, .Person = person, .Name = name, .App = app, .InviteID = invite};
  if (removed) g.RemovedAt = base::Time::now();
  return g;
}

Invite invite(const char* id, const char* person, const char* to, const char* app,
              inviteState state = inviteState::sent) {
  return Invite{.ID = id, .To = to, .Person = person, .App = app, .State = state};
}

TEST(GuestNames, SimpleCaseFolding) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"Sam", "sAM", true},
      {"ÉLODIE", "élodie", true},
      {"Straße", "STRASSE", false},
      {"ẞ", "ß", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"ς", "Σ", true},
      {"K", "\u212a", true},
      {"İ", "i", false},
      {"Sam ", "Sam", false},
      {"e\u0301", "é", false},  // no normalisation
      {"\xff"
       "a",
       "\xff"
       "A",
       true},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(GuestNames, PeopleNamedAndNameTaken) {
  sharingState st;
  st.addGuest(guest("d1", "pSam", "Sam", "notes", "i1"));
  st.addGuest(guest("d2", "psam", "sam", "notes", "i2"));
  st.addGuest(guest("d3", "pOld", "Olga", "notes", "i3", true));
  st.addGuest(guest("d4", "pRe", "Rene", "notes", "i4"));
  st.addInvite(invite("i5", "pRe", "René", "blog"));  // the invite's name replaces the record's

  EXPECT_THAT(peopleNamed(st, "SAM"), ElementsAre("pSam", "psam"));
  EXPECT_THAT(peopleNamed(st, "olga"), IsEmpty());  // only a removed guest bore it
  EXPECT_THAT(peopleNamed(st, "rené"), ElementsAre("pRe"));
  EXPECT_THAT(peopleNamed(st, "Rene"), IsEmpty());

  EXPECT_TRUE(nameTaken(st, invite("i9", "pNew", "sam", "blog")));
  EXPECT_FALSE(nameTaken(st, invite("i9", "pSam", "sam", "blog")));  // the guest's own person
  EXPECT_FALSE(nameTaken(st, invite("i9", "pRe", "Sam", "shop")));   // an existing person keeps any name
  EXPECT_FALSE(nameTaken(st, invite("i9", "pNew", "Olga", "blog")));
  // A person known only through another pending invite exists too.
  st.addInvite(invite("i6", "pPend", "Pat", "blog"));
  EXPECT_FALSE(nameTaken(st, invite("i9", "pPend", "Sam", "shop")));
  EXPECT_TRUE(nameTaken(st, invite("i9", "pOther", "PAT", "shop")));
}

TEST(GuestNames, ErrorTexts) {
  errNameTaken taken{"Sam", ""};
  EXPECT_EQ(taken.error().message(),
            "\"Sam\" is already the name of someone you share with or invited. To invite them again, choose them as "
            "someone you already share with; for someone else, use a name that tells them apart");
  // The hint is set after the error was made, and shows when the text is made.
  base::Error made = taken.error();
  errNameTaken later = *base::as<errNameTaken>(made);
  later.how = " (--existing)";
  EXPECT_EQ(later.error().message(),
            "\"Sam\" is already the name of someone you share with or invited. To invite them again, choose them as "
            "someone you already share with (--existing); for someone else, use a name that tells them apart");

  errAmbiguousName amb{"S\"am\n", {"a1", "b2"}};
  EXPECT_EQ(amb.text(), "2 people are called \"S\\\"am\\n\"; in a terminal, choose one with --person <ID> (a1, b2)");
}

TEST(GuestNames, MatchGuests) {
  sharingState st;
  st.addGuest(guest("d1", "pSam", "Sam", "notes", "i1"));      // 0
  st.addGuest(guest("d1", "pSam", "Sam", "blog", "i2"));       // 1
  st.addGuest(guest("d2", "pSam", "Sam", "notes", "i1"));      // 2: a review invite's second device
  st.addGuest(guest("d3", "psam", "sam", "notes", "i3"));      // 3
  st.addGuest(guest("d4", "pBo", "Bo", "notes", "i4", true));  // 4: removed
  st.addGuest(guest("d5", "pCy", "Cy", "blog", "i5"));         // 5
  st.addGuest(guest("d6", "pd1", "d1", "blog", "i6"));         // 6: a person named like a device ID
  st.addInvite(invite("i7", "pDee", "Dee", "shop"));

  struct Case {
    std::string ref, app;
    bool byPerson;
    std::vector<size_t> records;
    std::string person;
  } cases[] = {
      {"d1", "notes", false, {0}, ""},     {"d1", "", false, {0, 1}, ""},     // a device ID is never read as a name
      {"i1", "", false, {0, 2}, ""},                                          // the records claimed through the invite
      {"d4", "", false, {}, ""},                                              // only removed records: empty, not a name
      {"d5", "notes", false, {}, ""},                                         // another app's record
      {"pCy", "", false, {5}, "pCy"},                                         // a person ID
      {"pDee", "", false, {}, "pDee"},                                        // a person with only an invite
      {"cy", "", false, {5}, "pCy"},                                          // a name
      {"Bo", "", false, {}, ""},                                              // a removed guest's name is nobody's
      {"nobody", "", false, {}, ""},       {"pGone", "", true, {}, "pGone"},  // by person: that ID, even when it's gone
      {"pSam", "blog", true, {1}, "pSam"}, {"d1", "", true, {}, "d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " " + c.app);
    auto m = matchGuests(st, c.ref, c.app, c.byPerson);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->records, c.records);
    EXPECT_EQ(m->person, c.person);
  }

  auto amb = matchGuests(st, "SAM", "", false);
  ASSERT_FALSE(amb);
  const auto* e = base::as<errAmbiguousName>(amb.error());
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(e->people, ElementsAre("pSam", "psam"));
  EXPECT_EQ(amb.error().message(),
            "2 people are called \"SAM\"; in a terminal, choose one with --person <ID> (pSam, psam)");
}

}  // namespace
}  // namespace connector
