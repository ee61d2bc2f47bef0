// A note folded to one line: which words stand as its headline, which wait as its details.
#include "tavelo_desktop/logic/status_marks.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(StatusMarks, ANoteFoldsToItsFirstClause)
{
    struct Case {
        const char* text;
        const char* headline;
        const char* details;
    };
    for (const Case& c : {
             Case{"Your changes to this frame wait to be sent: the remote photo server can't be reached. Tavelo "
                  "sends them once it answers.",
                  "Your changes to this frame wait to be sent",
                  "The remote photo server can't be reached. Tavelo sends them once it answers."},
             Case{"This frame's key could not be read. The keyring is locked: Try again.",
                  "This frame's key could not be read", "The keyring is locked: Try again."},
             Case{"Sending your changes to this frame to the remote photo server…",
                  "Sending your changes to this frame to the remote photo server…", ""},
             // A colon with no blank after it (an address, a time) is no clause's end.
             Case{"  Lost http://10.0.0.2:8080 at 12:30 ", "Lost http://10.0.0.2:8080 at 12:30", ""},
             Case{"", "", ""},
         }) {
        const NoteWords words = noteWords(QString::fromUtf8(c.text));
        EXPECT_EQ(words.headline, QString::fromUtf8(c.headline)) << c.text;
        EXPECT_EQ(words.details, QString::fromUtf8(c.details)) << c.text;
    }
}
