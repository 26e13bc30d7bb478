// The expressions of .htaccess files (<If>, expr= conditions, Require expr): what they decide for
// a set of variables, and the texts they refuse to parse.

#include "access/RewriteExpression.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Variables and lookups from tables; the matcher of the test.
class TableContext : public RewriteExpression::Context {
public:
    // The tests fill these tables before evaluating. One table for each kind of source shows that
    // an expression asks the right one.
    std::map<std::string, std::string> variables;
    std::map<std::string, std::string> requestHeaders;
    std::map<std::string, std::string> responseHeaders;
    std::map<std::string, std::string> environment;

    std::string variable(const std::string& name) override { return find(variables, name); }
    std::string lookup(RewriteExpression::Source source, const std::string& name) override
    {
        switch (source) {
        case RewriteExpression::Source::REQUEST_HEADER:
            return find(requestHeaders, name);
        case RewriteExpression::Source::RESPONSE_HEADER:
            return find(responseHeaders, name);
        // Every source that is not a header ends here, so env and reqenv read the same table.
        default:
            return find(environment, name);
        }
    }
    // Hands out the same object each time, so whatever the matcher remembers lasts from one
    // evaluation to the next within a context.
    RewriteMatcher& matcher() override { return regexMatcher; }

private:
    // A name without an entry gives an empty text and no error. The cases with -z %{HTTP_REFERER}
    // and reqenv('NONE') depend on this.
    static std::string find(const std::map<std::string, std::string>& table,
                            const std::string& name)
    {
        auto found = table.find(name);
        return found == table.end() ? "" : found->second;
    }
    RewriteMatcher regexMatcher;
};

}  // namespace

TEST(RewriteExpression, DecidesAsApacheDoes)
{
    TableContext context;
    context.variables = {{"REQUEST_URI", "/index.php/login"}, {"QUERY_STRING", "a=1&v=3"},
                         {"HTTPS", "on"}, {"CONTENT_TYPE", "text/HTML; charset=utf-8"},
                         {"REMOTE_ADDR", "10.1.2.3"}, {"REQUEST_METHOD", "GET"},
                         {"HTTP_HOST", "www.example.test"}};
    context.requestHeaders = {{"X-Key", "k1"}};
    context.responseHeaders = {{"Content-Type", "text/css"}};
    context.environment = {{"STAGE", "live"}};
    struct Case {
        const char* text;
        bool result;
    } cases[] = {
        {"true", true},
        {"false", false},
        {"!false && (true || false)", true},
        {"%{REQUEST_URI} =~ m#/login$#", true},
        {"%{REQUEST_URI} !~ m#/login$#", false},
        {"%{QUERY_STRING} =~ /(^|&)v=/", true},
        {"%{CONTENT_TYPE} =~ m#text/html#i", true},
        {"%{CONTENT_TYPE} =~ m#text/html#", false},
        {"%{CONTENT_TYPE} =~ m#text\\/(css|html|javascript)|application\\/pdf|xml#i", true},
        {"%{HTTPS} == 'on'", true},
        {"%{HTTPS} != 'on'", false},
        {"%{HTTPS} = \"on\"", true},
        {"'abc' < 'abd' && 'b' >= 'a'", true},
        {"10 -gt 9 && 2 le 2 && 3 -ne 4", true},
        {"%{REMOTE_ADDR} -ipmatch '10.0.0.0/8'", true},
        {"-R '192.168.0.0/16'", false},
        {"%{HTTP_HOST} -strmatch '*.example.test'", true},
        {"%{HTTP_HOST} -strcmatch '*.EXAMPLE.test'", true},
        {"%{REQUEST_METHOD} in { 'POST', 'GET' }", true},
        {"-n %{QUERY_STRING} && -z %{HTTP_REFERER}", true},
        {"-T 'off' || -T '0'", false},
        {"req('X-Key') == 'k1' && http('X-Key') == 'k1'", true},
        {"%{req:X-Key} == 'k1'", true},
        {"resp('Content-Type') == 'text/css'", true},
        {"env('STAGE') == 'live' && reqenv('NONE') == ''", true},
        {"tolower(%{HTTP_HOST}) == 'www.example.test' && toupper('a') == 'A'", true},
        {"%{HTTP_HOST} =~ /^www\\.(.+)$/ && $1 == 'example.test'", true},
        {"'%{REQUEST_METHOD}-x' == 'GET-x'", true},
        {"%{REQUEST_METHOD} . '-' . %{HTTPS} == 'GET-on'", true},
        {"escape('a b/c') == 'a%20b/c' && unescape('%41') == 'A'", true},
        {"-d '/' && -f '/' || -e '/nonexistent-corvane-path'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // On failure parse returns an empty pointer and leaves the reason in error, which the
        // assertion then prints.
        auto expression = RewriteExpression::parse(c.text, error);
        ASSERT_TRUE(expression) << error;
        EXPECT_EQ(expression->evaluate(context, error), c.result);
        // A false result alone does not tell whether the evaluation went wrong, so the error text
        // must be empty as well.
        EXPECT_EQ(error, "");
    }
}

TEST(RewriteExpression, RefusesWhatItCannotEvaluate)
{
    // Unknown variables, functions and tests are refused while parsing, before there are any
    // values to look up. In the last case the string runs to the next quote, the one before x; it
    // is "unended == ", and x then stands where an operator should be.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "a word is missing"},
        {"%{NO_SUCH_VARIABLE} == 'x'", "the variable NO_SUCH_VARIABLE is not supported"},
        {"file('/etc/passwd') == ''", "the function file is not supported"},
        {"%{md5:x} == ''", "the function md5 is not supported"},
        {"-A '/x'", "the test -A is not supported"},
        {"'a' -foo 'b'", "the operator \"-foo\" is not supported"},
        {"'a' =~ /b/x", "the regular expression flag x is not supported"},
        {"'a' =~ /(/", "missing closing parenthesis"},
        {"'a' =~ /open", "the regular expression does not end"},
        {"('a' == 'a'", "a \")\" is missing"},
        {"'a' == 'a' extra", "unexpected text at \"extra\""},
        {"'unended == 'x'", "the operator \"x\" is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(RewriteExpression::parse(c.text, error));
        EXPECT_EQ(error, c.error);
    }
    // Deep nesting is refused, not followed down the stack.
    std::string error;
    // None of the parentheses is closed, yet the depth is what gets reported: the parser gives up
    // on the way down and does not reach the end of the text.
    EXPECT_FALSE(RewriteExpression::parse(std::string(100000, '(') + "true", error));
    EXPECT_EQ(error, "the expression is nested too deeply");
    // Each exclamation mark nests another expression just as a parenthesis does, so the same limit
    // has to cover it.
    EXPECT_FALSE(RewriteExpression::parse(std::string(100000, '!') + "true", error));
}

TEST(RewriteExpression, AMatchAtTheEnginesLimitMakesTheExpressionFalse)
{
    TableContext context;
    // The pattern (a+)+$ can divide 30 letters into groups in 2^29 ways, and the final b makes
    // each of them fail. Trying them all takes the matcher to its limit before it has an answer.
    context.variables = {{"REQUEST_URI", std::string(30, 'a') + "b"}};
    std::string error;
    auto expression = RewriteExpression::parse("%{REQUEST_URI} =~ /(a+)+$/ || true", error);
    ASSERT_TRUE(expression) << error;
    // With a plain "no match" on the left, the "|| true" would make the whole expression true.
    // False shows that an undecided match settles the entire expression.
    EXPECT_FALSE(expression->evaluate(context, error));
    EXPECT_NE(error, "");  // told the first time
    EXPECT_FALSE(expression->evaluate(context, error));
    EXPECT_EQ(error, "");  // and not again within the minute
    // Counted as "no match", the undecided result would turn !~ true, and whatever the condition
    // guards would apply without having been decided.
    auto negated = RewriteExpression::parse("%{REQUEST_URI} !~ /(a+)+$/", error);
    ASSERT_TRUE(negated) << error;
    EXPECT_FALSE(negated->evaluate(context, error));  // undecided is never true
}
