/*
 * Tests the wrapper-exception manager against a fresh crashes directory. The behaviours covered
 * are saving a record at crash time, which needs a crash reporter set first, and pairing the last
 * saved record with the first report of the same process. Loading, deleting, and round-tripping a
 * record through dictionary and keyed archive are covered too. The fixture resets the directory
 * around each test, allows the crashes module classes for unarchiving, and raises logging to
 * Verbose so captured messages can be checked by text, level and tag. A separate test checks how a
 * C++ terminate record becomes a wrapper exception's name, reason and return addresses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesArchiverUtil.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesCXXExceptionWrapperException.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesUtil.h"
#include "DudIzizozCrashes/Internals/Util/DIZErrorLogFormatter.h"
#include "DudIzizozCrashes/Internals/Util/DIZWrapperExceptionManager.h"
#include "DudIzizozCrashes/Model/DIZWrapperExceptionModel.h"
#include "crash_reporter/DZCrashReporter.h"
#include "crash_reporter/format/testing/CrashReportBuilder.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/testing/TestHome.h"

namespace {

namespace fs = std::filesystem;

// Base file name of the record saved by saveWrapperException, kept under crasheswrapperexceptions
// until a pairing moves it to an incident id.
constexpr const char* kLastSaved = "last_saved_wrapper_exception";
// Logged with the file name appended when a load finds no file on disk.
constexpr const char* kMissingPrefix = "Exception data report doesn't exist on disk. File name: ";

// Every field but the process id is fixed, so json(record(77)) equals json(record(77)) but not
// json(record(78)); that is how the tests tell which save won.
std::shared_ptr<DIZWrapperException> record(int64_t processId) {
    auto model = std::make_shared<DIZWrapperExceptionModel>();
    model->setType("System.NullReferenceException");
    model->setMessage("object is null");
    model->setWrapperSdkName("dudizizoz.wrapper");
    auto wrapperException = std::make_shared<DIZWrapperException>();
    wrapperException->setModelException(model);
    wrapperException->setExceptionData(Data{0x00, 0x01, 0xff});
    wrapperException->setProcessId(processId);
    return wrapperException;
}

// Only the incident id and the process id are set, which are the two things the pairing looks at
// in these tests.
std::shared_ptr<DIZErrorReport> errorReport(const std::string& incidentId, uint64_t processId) {
    return std::make_shared<DIZErrorReport>(
        incidentId, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, processId);
}

// Records are compared through their serialized dictionaries; a null record maps to an empty
// Value, so a failed load never equals a real record.
Value json(const std::shared_ptr<DIZWrapperException>& wrapperException) {
    return wrapperException ? Value(*wrapperException->serializeToDictionary()) : Value();
}

class DIZWrapperExceptionManagerTest : public ::testing::Test {
  protected:
    // The directory reset comes first so files from another test can't be paired or loaded here;
    // Verbose is needed because the missing-file message checked below is logged at Debug.
    DIZWrapperExceptionManagerTest() {
        DIZCrashesUtil::resetDirectory();
        DIZCrashesArchiverUtil::addAllowedCrashesModuleClasses();
        DIZLogger::setCurrentLogLevel(DIZLogLevel::Verbose);
    }
    // The directory is reset on the way out as well, and resetAllForTesting is called so state
    // this test gave the manager is not seen by the next one.
    ~DIZWrapperExceptionManagerTest() override {
        DIZCrashesUtil::resetDirectory();
        resetAllForTesting();
    }

    // A record's file, named by incident id or kLastSaved; file("") is the directory itself, as
    // the delete-all test uses it.
    static fs::path file(const std::string& name) {
        return DIZUtility::dudIzizozDirectoryURL() / "crasheswrapperexceptions" / name;
    }
    // Counts exact matches among captured texts, so a test can check a message was logged once and
    // not repeated.
    size_t count(const std::string& text) {
        const auto texts = capture_.texts();
        return std::count(texts.begin(), texts.end(), text);
    }

    // Members are built before the constructor body, so the test home exists by the time
    // resetDirectory runs.
    TestHome home_{DIZHostBundle()};
    DIZLogCapture capture_;
};

// Without a reporter the crash-time save writes no record and logs an Error under the DudIzizoz
// tag; with one, it overwrites the earlier record and leaves a pending crash report.
TEST_F(DIZWrapperExceptionManagerTest, SavingAtCrashTimeNeedsTheReporter) {
    DIZWrapperExceptionManager::saveWrapperExceptionAndCrashReport(*record(77));
    EXPECT_FALSE(fs::exists(file(kLastSaved)));
    const auto* message = capture_.find("Failed to save the crash report. CrashReporter wasn't initialized.");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->level, DIZLogLevel::Error);
    EXPECT_EQ(message->tag, "DudIzizoz");

    // The reporter's directory does not exist yet: saving makes it.
    auto reporter = DZCrashReporter::initWithApplicationIdentifier(
        "com.example.wrapped", "7", std::nullopt,
        DZCrashReporterConfig::initWithBasePath((home_.path() / "reports").string()));
    // The reporter's base path lies under the test home and does not exist yet.
    DIZWrapperExceptionManager::setCrashReporter(reporter);
    // Record 1 is saved first so the check below shows the crash-time save of record 77 replaces
    // it rather than being skipped.
    DIZWrapperExceptionManager::saveWrapperException(*record(1));
    DIZWrapperExceptionManager::saveWrapperExceptionAndCrashReport(*record(77));
    EXPECT_EQ(json(DIZWrapperExceptionManager::loadWrapperExceptionWithBaseFilename(kLastSaved)),
              json(record(77)))
        << "replaces the one saved before";
    ASSERT_TRUE(reporter->hasPendingCrashReport());
    Error error;
    const auto pending = DZCrashReport::initWithData(*reporter->loadPendingCrashReportData(), &error);
    ASSERT_TRUE(pending) << error.description;
    // The pending report carries this test process's pid, not the record's 77.
    EXPECT_EQ(pending->processInfo()->processID(), static_cast<uint64_t>(getpid()));
    message = capture_.find("Crash report was saved successfully at path " + reporter->crashReportPath());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->level, DIZLogLevel::Error);
}

// Report A belongs to process 5 and "" has no incident id, so B is the first match for process 77
// and gets the file; C gets nothing and the last-saved file is gone.
TEST_F(DIZWrapperExceptionManagerTest, PairingGivesTheRecordToTheFirstReportOfItsProcess) {
    DIZWrapperExceptionManager::saveWrapperException(*record(77));
    DIZWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(
        {errorReport("A", 5), errorReport("", 77), errorReport("B", 77), errorReport("C", 77)});
    EXPECT_FALSE(fs::exists(file(kLastSaved)));
    EXPECT_TRUE(fs::exists(file("B")));
    EXPECT_FALSE(fs::exists(file("C")));
    EXPECT_FALSE(fs::exists(file("A")));

    // The file goes, yet the load below still returns the record, so loading by id looks in memory
    // before the disk.
    DIZWrapperExceptionManager::deleteWrapperExceptionWithUUIDString("B");
    EXPECT_FALSE(fs::exists(file("B")));
    EXPECT_EQ(json(DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B")), json(record(77)))
        << "still in memory";
    EXPECT_FALSE(DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString("C"));
}

// When no report matches, the saved record is still removed and nothing can be loaded under the
// report's id.
TEST_F(DIZWrapperExceptionManagerTest, AnUnpairedRecordIsGoneAfterThePairing) {
    DIZWrapperExceptionManager::saveWrapperException(*record(77));
    DIZWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport("A", 5)});
    EXPECT_FALSE(fs::exists(file(kLastSaved)));
    EXPECT_FALSE(DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString("A"));
}

// Most crashes come with no wrapper's record: that none is there is no error, and a user who reads
// only errors and warnings is told nothing of it.
TEST_F(DIZWrapperExceptionManagerTest, WithoutASavedRecordNothingIsPairedAndNoErrorIsSaid) {
    // No record was saved, so the only effect should be one Debug message about the missing
    // last-saved file.
    DIZWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport("A", 0)});
    EXPECT_FALSE(DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B"));
    EXPECT_EQ(count(std::string(kMissingPrefix) + kLastSaved), 1u);
    const auto* message = capture_.find(std::string(kMissingPrefix) + kLastSaved);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->level, DIZLogLevel::Debug);
    // Every captured entry must be at Info or below, not only the missing-file message.
    for (const auto& logged : capture_.entries()) EXPECT_LE(logged.level, DIZLogLevel::Info) << logged.text;
    EXPECT_EQ(message->tag, "DudIzizozCrashes");
    EXPECT_FALSE(fs::exists(file("A"))) << "a report of an unknown process gets no empty record";
}

// Four bytes that are not an archive: the first load logs the read failure and deletes the file;
// the second finds no file, logs the missing message instead, and doesn't repeat the read failure.
TEST_F(DIZWrapperExceptionManagerTest, AnUnreadableFileIsDeletedAtTheFirstLoad) {
    ASSERT_TRUE(DIZUtility::createFileAtPathComponent("crasheswrapperexceptions/X", Data{'n', 'o', 'p', 'e'},
                                                      true, true));
    EXPECT_FALSE(DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString("X"));
    EXPECT_FALSE(fs::exists(file("X")));
    EXPECT_EQ(count("Could not read exception data stored on disk with file name X"), 1u);

    EXPECT_FALSE(DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString("X"));
    EXPECT_EQ(count("Could not read exception data stored on disk with file name X"), 1u);
    EXPECT_EQ(count(std::string(kMissingPrefix) + "X"), 1u);
}

// Deleting all removes the directory itself; the next save has to create it again.
TEST_F(DIZWrapperExceptionManagerTest, DeletingAllRemovesTheDirectoryUntilTheNextSave) {
    DIZWrapperExceptionManager::saveWrapperException(*record(77));
    DIZWrapperExceptionManager::deleteAllWrapperExceptions();
    EXPECT_FALSE(fs::exists(file("")));
    DIZWrapperExceptionManager::saveWrapperException(*record(78));
    EXPECT_EQ(json(DIZWrapperExceptionManager::loadWrapperExceptionWithBaseFilename(kLastSaved)),
              json(record(78)));
}

// The dictionary has exactly these three keys in this order and keeps exceptionData as raw bytes;
// the archive round trip must also restore the model as its concrete DIZWrapperExceptionModel
// type.
TEST_F(DIZWrapperExceptionManagerTest, TheRecordKeepsItsFieldsInJsonAndArchive) {
    const auto original = record(77);
    const Dictionary dictionary = *original->serializeToDictionary();
    EXPECT_EQ(dictionary.keys(), (std::vector<std::string>{"modelException", "processId", "exceptionData"}));
    EXPECT_EQ(Value(dictionary["exceptionData"]), Value(Data{0x00, 0x01, 0xff})) << "the bytes, not encoded";

    auto back = DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(original));
    ASSERT_TRUE(back);
    auto decoded = back->objectAs<DIZWrapperException>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(json(decoded), json(original));
    EXPECT_TRUE(std::dynamic_pointer_cast<DIZWrapperExceptionModel>(decoded->modelException()));

    // A record with no fields serializes to an empty dictionary and still survives the archive
    // round trip.
    const auto empty = std::make_shared<DIZWrapperException>();
    EXPECT_TRUE(empty->serializeToDictionary()->empty());
    back = DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(empty));
    ASSERT_TRUE(back && back->objectAs<DIZWrapperException>());
    EXPECT_EQ(json(back->objectAs<DIZWrapperException>()), json(empty));
}

// Before pairing, the error log built from the crash report has no exception; after the record is
// paired with the report made from that same crash report, the log takes the record's type.
TEST_F(DIZWrapperExceptionManagerTest, ThePairedRecordBecomesTheErrorLogsException) {
    CrashReportBuilder builder;
    builder.report().report_info->has_uuid = false;
    auto report = DZCrashReport::initWithData(builder.fileData());
    ASSERT_TRUE(report);
    EXPECT_FALSE(DIZErrorLogFormatter::errorLogFromCrashReport(*report)->exception());

    DIZWrapperExceptionManager::saveWrapperException(*record(4242));
    DIZWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(
        {DIZErrorLogFormatter::errorReportFromCrashReport(report.get())});
    const auto exception = DIZErrorLogFormatter::errorLogFromCrashReport(*report)->exception();
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->type(), "System.NullReferenceException");
}

// A mangled name is demangled, a non-mangled one is kept as it is, an all-null record gives empty
// strings, and the frame count bounds the addresses taken (1 of the 3 frames).
TEST(DIZCrashesCXXExceptionWrapperExceptionTest, NamesTheThrownTypeAndKeepsTheThrowsStack) {
    const uintptr_t frames[] = {0x1000, 0x2000, 0x3000};
    struct Case {
        CXXTerminateInfo info;
        const char* name;
        const char* reason;
        std::vector<uint64_t> addresses;
    } cases[] = {
        {{nullptr, "St13runtime_error", "boom", 3, frames},
         "std::runtime_error",
         "boom",
         {0x1000, 0x2000, 0x3000}},
        {{nullptr, nullptr, nullptr, 0, nullptr}, "", "", {}},
        {{nullptr, "not a mangled name", "", 1, frames}, "not a mangled name", "", {0x1000}},
    };
    for (const auto& c : cases) {
        DIZCrashesCXXExceptionWrapperException exception(&c.info);
        EXPECT_EQ(exception.name(), c.name);
        EXPECT_EQ(exception.reason(), c.reason);
        EXPECT_EQ(exception.callStackReturnAddresses(), c.addresses) << c.name;
        // The exception holds the pointer it was given, so the CXXTerminateInfo must outlive it.
        EXPECT_EQ(exception.info(), &c.info) << "the record is kept, not copied";
    }
}

}  // namespace
