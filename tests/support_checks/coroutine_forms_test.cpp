// Why docs/OVERVIEW.md's coroutine rule exists: the smallest form of each
// co_await that GCC 12 compiles wrongly, beside the form the rule asks for.
// scripts/lib/check_coroutines.py keeps the wrong forms out of the code
// (check_coroutines: wrong forms on purpose, here).
//
// The faults are shown without harm where they can be: a member that counts
// its destructions instead of freeing memory. A condition or a conditional
// operand breaks the coroutine frame itself, so those run in a child process.

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <coroutine>
#include <cstdlib>
#include <sys/wait.h>
#include <vector>

namespace tavelo {
namespace {

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kCompilerHasTheFaults = true;
#else
constexpr bool kCompilerHasTheFaults = false;
#endif

// Suspends the coroutine that awaits it until the test opens the gates.
std::vector<std::coroutine_handle<>> gates;
struct Gate {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) { gates.push_back(waiting); }
    void await_resume() const noexcept {}
};
void openGates()
{
    while (!gates.empty()) {
        const std::coroutine_handle<> next = gates.back();
        gates.pop_back();
        next.resume();
    }
}

QCoro::Task<int> suspendsOnce()
{
    co_await Gate{};
    co_return 1;
}

// A member with a destructor that only counts, as its constructors do.
struct Tally {
    int made = 0;
    int destroyed = 0;
};
struct Counted {
    explicit Counted(Tally* t) : tally(t) { ++tally->made; }
    Counted(const Counted& other) : tally(other.tally) { ++tally->made; }
    ~Counted() { ++tally->destroyed; }
    Tally* tally;
};
struct Box { // an aggregate: braces initialize its member directly
    Counted counted;
};
int look(const Box&) { return 0; }
template<typename F>
QCoro::Task<int> callLater(F f)
{
    co_await Gate{};
    co_return f();
}
Tally* countedByDefault = nullptr;
QCoro::Task<int> withDefault(int x, Box box = Box{Counted(countedByDefault)})
{
    co_await Gate{};
    co_return x + look(box);
}

// Destructions less constructions when the form has run: 0 when right.
int extraDestructions(QCoro::Task<> (*form)(Tally*))
{
    Tally tally;
    {
        QCoro::Task<> task = form(&tally);
        openGates();
        EXPECT_TRUE(task.isReady());
    }
    return tally.destroyed - tally.made;
}

TEST(CoroutineForms, AnAggregateOrACopyingLambdaInAnAwaitingStatementIsDestroyedTwice)
{
    struct Form {
        const char* name;
        QCoro::Task<> (*wrong)(Tally*);
        QCoro::Task<> (*right)(Tally*);
    };
    const Form forms[] = {
        {"braces",
         [](Tally* tally) -> QCoro::Task<> {
             const int n = look(Box{Counted(tally)}) + co_await suspendsOnce();
             (void)n;
         },
         [](Tally* tally) -> QCoro::Task<> {
             const Box box{Counted(tally)};
             const int n = look(box) + co_await suspendsOnce();
             (void)n;
         }},
        {"lambda",
         [](Tally* tally) -> QCoro::Task<> {
             const Counted kept(tally);
             const int n = co_await callLater([kept] { return 0; });
             (void)n;
         },
         [](Tally* tally) -> QCoro::Task<> {
             const Counted kept(tally);
             auto later = [kept] { return 0; };
             const int n = co_await callLater(std::move(later));
             (void)n;
         }},
        {"default argument",
         [](Tally* tally) -> QCoro::Task<> {
             countedByDefault = tally;
             const int n = co_await withDefault(1);
             (void)n;
         },
         [](Tally* tally) -> QCoro::Task<> {
             countedByDefault = tally;
             QCoro::Task<int> waiting = withDefault(1);
             const int n = co_await std::move(waiting);
             (void)n;
         }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(extraDestructions(form.right), 0);
        EXPECT_EQ(extraDestructions(form.wrong), kCompilerHasTheFaults ? 1 : 0)
            << "one destruction too many: a member holding memory frees it twice";
    }
}

// Runs the form to its end: the awaited coroutine finishes and resumes it.
template<typename Form>
int runToTheEnd(Form form)
{
    int steps = 0;
    QCoro::Task<> task = form(&steps);
    openGates();
    return task.isReady() ? steps : -1;
}

QCoro::Task<> awaitInIfCondition(int* steps)
{
    if (co_await suspendsOnce())
        ++*steps;
    ++*steps;
}
QCoro::Task<> awaitInSwitchCondition(int* steps)
{
    switch (co_await suspendsOnce()) {
    case 1: ++*steps; break;
    default: break;
    }
    ++*steps;
}
QCoro::Task<> awaitAConditionalOperand(int* steps)
{
    const bool first = *steps == 0;
    *steps += co_await (first ? suspendsOnce() : suspendsOnce());
    ++*steps;
}

TEST(CoroutineForms, AnAwaitedTemporaryInAConditionOrAConditionalOperandBreaksTheFrame)
{
    // The rule's forms: a named task, or the result declared first.
    EXPECT_EQ(runToTheEnd([](int* steps) -> QCoro::Task<> {
                  QCoro::Task<int> waiting = suspendsOnce();
                  if (co_await std::move(waiting))
                      ++*steps;
                  ++*steps;
              }),
              2);
    EXPECT_EQ(runToTheEnd([](int* steps) -> QCoro::Task<> {
                  if (const int got = co_await suspendsOnce(); got == 1)
                      ++*steps;
                  ++*steps;
              }),
              2);
    EXPECT_EQ(runToTheEnd([](int* steps) -> QCoro::Task<> {
                  QCoro::Task<int> chosen = *steps == 0 ? suspendsOnce() : suspendsOnce();
                  *steps += co_await std::move(chosen);
                  ++*steps;
              }),
              2);
    if (!kCompilerHasTheFaults)
        GTEST_SKIP() << "the wrong forms are GCC 12's";
    // The wrong forms resume a frame whose fields were overwritten: a crash at
    // best, so they run in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto crashed = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
    EXPECT_EXIT(std::exit(runToTheEnd(awaitInIfCondition) == 2 ? 0 : 3), crashed, "") << "if";
    EXPECT_EXIT(std::exit(runToTheEnd(awaitInSwitchCondition) == 2 ? 0 : 3), crashed, "") << "switch";
    EXPECT_EXIT(std::exit(runToTheEnd(awaitAConditionalOperand) == 2 ? 0 : 3), crashed, "") << "conditional";
}

} // namespace
} // namespace tavelo
