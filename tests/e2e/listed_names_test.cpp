// The whole tool when the folder changes between its listing and the
// commands, as a careless user or an attacker would change it: a name
// means the file the listing showed, or the archive is left as it was.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

// Each row of a table gives a fresh folder with four archives, a change to make in it and the keys
// to answer with. A wrapper named by COMSPEC hands each command to kestra-shell and, once the
// listing command has finished, makes the change before the tool gets control back. The run's
// status and failure lines are then compared with the row, and each archive or newcomer in the
// folder is judged as edited, newly arrived or left alone. The archives' comments and dates are
// chosen so that a mix-up between two files shows.
const std::map<std::string, std::string> members = {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}};
const std::map<std::string, std::string> otherMembers = {{"README", "other\r\n"}, {"OTHER.TXT", "o\r\n"}};
const std::string newComment = "New comment\r\n";

class ListedNames : public EndToEndTest {};

TEST_F(ListedNames, AFolderChangedAfterItsListingNeverGetsAnUnlistedFileEdited) {
    struct Case {
        const char* what;
        // Shell commands run in the folder right after the listing, with
        // the run's listing open at $KESTRA_LISTING_FD.
        std::string afterListing;
        // Keys after the opening one.
        std::string answers;
        // Real names, matched case-sensitively; an empty list means that no archive may change.
        std::vector<std::string> edited;
        int status;
        // The failed archives as the end names them, with their reasons, sorted.
        std::vector<std::string> failures;
    };
    // After the opening key: Y and README to erase, n to add nothing, Y and the comment file's
    // name.
    const std::string eraseAndComment = "YREADME\nnYKESTRA.CMT\n";
    // With the listing refused, the archives are expected under their short aliases, not under
    // real names such as Long Name A.zip.
    const std::vector<std::string> listingRefused = {
        "BACKUP.ZIP: damaged or ambiguous", "BLONG~1.ZIP: damaged or ambiguous", "LONGNA~1.ZIP: damaged or ambiguous",
        "LONGNA~2.ZIP: damaged or ambiguous",
        // The comment file too is reached through the listing, which is refused for every name.
        "The comment file could not be read: KESTRA.CMT"};
    // The two forged fields are chosen together: 48 + 0xFFFFFFFF * 40 + the second field equals
    // the file's real length modulo 2^64. A 64-bit sum that is not checked for wrapping would
    // therefore agree with the length. The write keeps the length as it was.
    const std::string forgeSizes =
        "python3 -c 'import os,struct,sys; f=\"/proc/self/fd/\"+sys.argv[1]; b=bytearray(open(f,\"rb\").read()); "
        "b[12:16]=struct.pack(\"<I\",0xFFFFFFFF); b[32:40]=struct.pack(\"<Q\",(len(b)-48-0xFFFFFFFF*40)%2**64); "
        "os.pwrite(os.open(f,os.O_WRONLY),bytes(b),0)' \"$KESTRA_LISTING_FD\"";
    const Case cases[] = {
        {"a long name that would take the alias arrives",
         "cp ../other.zip 'B Long.zip'",
         eraseAndComment,
         {"b long.zip", "backup.zip", "Long Name A.zip", "Long Name B.zip"},
         0,
         {}},
        {"a case variant of a listed name arrives",
         "cp ../other.zip BACKUP.zip",
         eraseAndComment,
         {"b long.zip", "backup.zip", "Long Name A.zip", "Long Name B.zip"},
         0,
         {}},
        {"two long names swapped",
         "mv 'Long Name A.zip' swap && mv 'Long Name B.zip' 'Long Name A.zip' && mv swap 'Long Name B.zip'",
         eraseAndComment,
         {"b long.zip", "backup.zip"},
         1,
         {"Long Name A.zip: changed since it was listed", "Long Name B.zip: changed since it was listed"}},
        {"the listing forged",
         "printf FORGED!! | dd of=/proc/self/fd/$KESTRA_LISTING_FD conv=notrunc status=none",
         eraseAndComment,
         {},
         1,
         listingRefused},
        {"the listing cut short",
         "truncate -s 20 /proc/self/fd/$KESTRA_LISTING_FD",
         eraseAndComment,
         {},
         1,
         listingRefused},
        {"the listing's sizes made to overflow", forgeSizes, eraseAndComment, {}, 1, listingRefused},
        {"a comment file named by an alias the listing did not show",
         "printf 'New comment\\r\\n' > 'A new comment.txt'",
         "nnYANEWCO~1.TXT\n",
         {},
         1,
         {"Long Name A.zip: the comment file could not be read", "Long Name B.zip: the comment file could not be read",
          "The comment file could not be read: ANEWCO~1.TXT", "b long.zip: the comment file could not be read",
          "backup.zip: the comment file could not be read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The hook, the wrapper and other.zip lie beside work, not in it, so neither the listing
        // nor the checks below meet them.
        TempFolder base;
        const fs::path work = base / "work";
        fs::create_directory(work);
        // Members, comment and date all differ from those of the four archives, so an edit or a
        // mix-up can't pass unseen.
        makeZip(base / "other.zip", otherMembers, "other", localTime(2001, 1, 1, 1, 1));
        const std::map<std::string, std::time_t> archives = {
            {"b long.zip", localTime(1991, 2, 3, 4, 5)},
            {"backup.zip", localTime(1992, 3, 4, 5, 6)},
            {"Long Name A.zip", localTime(1993, 4, 5, 6, 7)},
            {"Long Name B.zip", localTime(1994, 5, 6, 7, 8)},
        };
        // Each archive's comment is its own name, which the checks on untouched archives rely on.
        for (const auto& [name, when] : archives) makeZip(work / name, members, name, when);
        writeFile(work / "KESTRA.CMT", newComment);
        writeFile(base / "hook", "#!/bin/sh\n" + c.afterListing + "\n", 0755);
        // The wrapper exits with the listing's own status, so the tool sees an ordinary listing. A
        // hook that fails gives 99 instead, so a change that was never made doesn't pass for one.
        writeFile(base / "shell",
                  "#!/bin/sh\n" + (binDir / "kestra-shell").string() +
                      " \"$@\"\nstatus=$?\n"
                      "if [ \"$2\" = 'dir > jxqrtemp.fil' ]; then \"" +
                      (base / "hook") +
                      "\" || exit 99; fi\n"
                      "exit $status\n",
                  0755);

        // Every file as it was after the hook: what must stay byte for byte.
        RunResult run = runKestra(work, "x" + c.answers, {"COMSPEC=" + base / "shell"});
        ASSERT_FALSE(run.timedOut) << run.out;
        EXPECT_EQ(run.exitCode, c.status) << run.out;
        EXPECT_EQ(outcomeOf(run.out).failures, c.failures) << run.out;
        // A crash in a child process could hide behind the status 1 that some rows expect, so its
        // message is looked for too.
        EXPECT_EQ(run.out.find("Segmentation"), std::string::npos) << run.out;
        for (const auto& entry : fs::directory_iterator(work)) {
            const std::string name = entry.path().filename();
            SCOPED_TRACE(name);
            const bool edited = std::find(c.edited.begin(), c.edited.end(), name) != c.edited.end();
            if (archives.count(name) && edited) {
                EXPECT_EQ(memberNames(entry.path()), "KEEP.TXT\n");
                EXPECT_EQ(archiveComment(entry.path()), newComment);
                // Whole minutes are compared: 04:05:00 and 04:05:59 count as the same date.
                EXPECT_EQ(modified(entry.path()) / 60, archives.at(name) / 60) << "its own date";
            } else if (name == "B Long.zip" || name == "BACKUP.zip") {
                EXPECT_EQ(readFile(entry.path()), readFile(base / "other.zip"));
            } else if (archives.count(name)) {
                // Left as it was: its own members and comment, or, swapped,
                // the other's, untouched.
                EXPECT_EQ(memberNames(entry.path()), "KEEP.TXT\nREADME\n");
                // Any of the original names will do, because after the swap a file carries the
                // other's comment.
                EXPECT_TRUE(archiveComment(entry.path()) == "b long.zip" ||
                            archiveComment(entry.path()) == "backup.zip" ||
                            archiveComment(entry.path()).starts_with("Long Name "));
                // The originals date from 1991 to 1994, so an archive rewritten and left with
                // today's date fails here.
                EXPECT_LT(modified(entry.path()), localTime(1995, 1, 1, 0, 0));
            }
        }
        // Both working files must be gone after refused listings as well as after good runs.
        EXPECT_FALSE(fs::exists(work / "zipzxqr.fil"));
        EXPECT_FALSE(fs::exists(work / "jxqrtemp.fil"));
    }
}

} // namespace
