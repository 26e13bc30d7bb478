/*
 * Parses the text of a condition into a tree of nodes and evaluates the tree against a Context,
 * which supplies variables, lookups and the regular expression matcher. Parser descends from ||
 * through && and ! to comparisons and words; it checks names and compiles patterns on the way, so
 * a bad one is refused before any evaluation. Evaluator walks the tree, with truth for conditions
 * and word for texts, and keeps the captures of the last match for a later $N in the same
 * evaluation. A matcher limit or an error message makes the whole result false, whatever operators
 * surround it.
 */
#include "RewriteExpression.h"

#include "AccessAddress.h"

#include "http/URIHelpers.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <strings.h>

namespace {

// Nesting of parentheses and operators the parser follows; deeper text is refused, so a line of
// a million "(" cannot exhaust the stack.
constexpr int MAX_DEPTH = 64;

// The names that %{NAME} accepts, compared exactly and with case. An entry only lets the name
// parse; the value comes from Context::variable during evaluation, so a new name has to be known
// there as well.
const char* const VARIABLES[] = {
    "HTTP_ACCEPT", "HTTP_COOKIE", "HTTP_FORWARDED", "HTTP_HOST", "HTTP_PROXY_CONNECTION",
    "HTTP_REFERER", "HTTP_USER_AGENT", "REQUEST_METHOD", "REQUEST_SCHEME", "REQUEST_URI",
    "DOCUMENT_URI", "REQUEST_FILENAME", "SCRIPT_FILENAME", "PATH_INFO", "QUERY_STRING",
    "IS_SUBREQ", "THE_REQUEST", "REMOTE_ADDR", "REMOTE_PORT", "REMOTE_HOST", "REMOTE_USER",
    "REMOTE_IDENT", "SERVER_NAME", "SERVER_PORT", "SERVER_ADMIN", "SERVER_PROTOCOL",
    "SERVER_ADDR", "DOCUMENT_ROOT", "AUTH_TYPE", "CONTENT_TYPE", "HTTPS", "IPV6",
    "REQUEST_STATUS", "CONN_REMOTE_ADDR", "CONTEXT_PREFIX", "CONTEXT_DOCUMENT_ROOT", "TIME_YEAR",
    "TIME_MON", "TIME_DAY", "TIME_HOUR", "TIME_MIN", "TIME_SEC", "TIME_WDAY", "TIME",
    "SERVER_SOFTWARE", "API_VERSION",
};

// The meaning of an operator after parsing: spellings such as -eq and eq share one value, so
// evaluation does not care how the operator was written.
enum Operator {
    OP_NONE,
    // text comparisons
    OP_EQ, OP_NE, OP_LT, OP_LE, OP_GT, OP_GE,
    // whole numbers
    OP_INT_EQ, OP_INT_NE, OP_INT_LT, OP_INT_LE, OP_INT_GT, OP_INT_GE,
    // patterns and addresses
    OP_STRMATCH, OP_STRCMATCH, OP_FNMATCH, OP_IPMATCH,
    // one word
    OP_NONEMPTY, OP_EMPTY, OP_TRUE_TEXT, OP_REMOTE_IN, OP_IS_DIR, OP_EXISTS, OP_IS_FILE,
    OP_NONEMPTY_FILE, OP_IS_LINK,
};

// Stored in Node::op like an Operator, with overlapping values (FN_TOLOWER is 0, as OP_NONE is),
// so op means something only together with the kind of the node.
enum Function { FN_TOLOWER, FN_TOUPPER, FN_ESCAPE, FN_UNESCAPE };

struct NamedOperator {
    const char* name;
    Operator op;
};

// Compared with the whole bare word, so the order of the entries does not matter. The forms
// without a dash are numeric too: 9 lt 10 holds, while 9 < 10 compares texts and does not.
const NamedOperator BINARY_OPERATORS[] = {
    {"-eq", OP_INT_EQ},        {"-ne", OP_INT_NE},          {"-lt", OP_INT_LT},
    {"-le", OP_INT_LE},        {"-gt", OP_INT_GT},          {"-ge", OP_INT_GE},
    {"eq", OP_INT_EQ},         {"ne", OP_INT_NE},           {"lt", OP_INT_LT},
    {"le", OP_INT_LE},         {"gt", OP_INT_GT},           {"ge", OP_INT_GE},
    {"-strmatch", OP_STRMATCH}, {"-strcmatch", OP_STRCMATCH}, {"-fnmatch", OP_FNMATCH},
    {"-ipmatch", OP_IPMATCH},
};

// -F runs the same test as -f, and -h the same as -L. A dash word that starts a condition and is
// not listed here is refused by Parser::primary.
const NamedOperator UNARY_OPERATORS[] = {
    {"-n", OP_NONEMPTY}, {"-z", OP_EMPTY},     {"-T", OP_TRUE_TEXT},     {"-R", OP_REMOTE_IN},
    {"-d", OP_IS_DIR},   {"-e", OP_EXISTS},    {"-f", OP_IS_FILE},       {"-F", OP_IS_FILE},
    {"-s", OP_NONEMPTY_FILE}, {"-L", OP_IS_LINK}, {"-h", OP_IS_LINK},
};

// The texts one after the other (the messages of the parser).
std::string join(std::initializer_list<std::string_view> parts)
{
    // The views may point into temporaries such as text.substr(at, 20). Those live until the end
    // of the caller's full expression, and their bytes are copied here before that.
    std::string text;
    for (std::string_view part : parts)
        text.append(part.data(), part.size());
    return text;
}

// The dash counts as part of a name so that -eq or -strmatch is read as one word. The cast is
// needed because isalnum is undefined for negative values, which a plain char may hold.
bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Works byte by byte: a blank, 0x20, has the halves 2 and 0 and becomes "%20", while "/" stays, so
// a path keeps its segments. The unsigned loop variable keeps c >> 4 within 0 to 15, the range of
// HEX.
std::string escapeText(const std::string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || std::strchr("-_.~/", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

// One pass from left to right, in which a decoded byte is not looked at again: "%2541" gives
// "%41", not "A". A "%" without two hex digits behind it is copied as it is, so "100%" comes back
// unchanged.
std::string unescapeText(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0
            && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Evaluator::truth answers the first group of kinds and Evaluator::word the second. A node of the
// wrong group gives false or the empty text without any message, so a new kind must be handled in
// the right one of the two. The parser puts truths below NOT, AND and OR, and words below the
// other nodes that have children.
struct RewriteExpression::Node {
    enum Kind {
        // truths
        TRUE_VALUE, FALSE_VALUE, NOT, AND, OR, BINARY, UNARY, MATCH, IN,
        // words
        TEXT, VARIABLE, LOOKUP, FUNCTION, BACKREF, CONCAT,
    };
    Kind kind;
    // BACKREF keeps its digit here.
    int op = OP_NONE;          // BINARY, UNARY: the operator; FUNCTION: the function
    bool negate = false;       // MATCH: !~
    std::string text;          // TEXT: the text; VARIABLE: the name
    Source source = Source::REQUEST_HEADER;  // LOOKUP
    // The order is fixed: left then right for AND, OR and BINARY; the value first and then the
    // list items for IN; the joined parts in text order for CONCAT. NOT, UNARY, MATCH, LOOKUP and
    // FUNCTION have one child.
    std::vector<std::unique_ptr<Node>> children;
    std::shared_ptr<const RewriteRegex> regex;  // MATCH

    explicit Node(Kind kind) : kind(kind) {}
};

// ---- parsing ----------------------------------------------------------------------------------

class RewriteExpression::Parser {
public:
    // Only a reference is kept, so the text must outlive the parser.
    explicit Parser(const std::string& text) : text(text) {}

    // The descent stops at the first byte it cannot use, so a complete condition with text behind
    // it has to be caught here: "true true" parses the first word and fails at the second.
    std::unique_ptr<Node> parseAll(std::string& error)
    {
        std::unique_ptr<Node> root = orExpression();
        skipSpaces();
        if (root != nullptr && at < text.size())
            fail(join({"unexpected text at \"", text.substr(at, 20), "\""}));
        if (!failure.empty()) {
            error = failure;
            return nullptr;
        }
        return root;
    }

private:
    using NodePtr = std::unique_ptr<Node>;

    // Returns null so that a caller can record the reason and give up in one statement. Callers
    // pass the null on at once, which unwinds the whole descent up to parseAll.
    NodePtr fail(const std::string& why)
    {
        if (failure.empty())
            failure = why;
        return nullptr;
    }

    void skipSpaces()
    {
        while (at < text.size() && isSpace(text[at]))
            ++at;
    }

    // Skipped blanks stay skipped even when the token is not there. Only a prefix is compared,
    // which suits punctuation; words such as "in" go through peekName, or "index" would be read as
    // "in" followed by "dex". The compare call throws when at is beyond the end of the text, so
    // code that advances at must never pass text.size().
    bool take(const char* token)
    {
        skipSpaces();
        std::size_t length = std::strlen(token);
        if (text.compare(at, length, token) != 0)
            return false;
        at += length;
        return true;
    }

    // The bare word (letters, digits, "_", "-") at the current position, not taken.
    std::string peekName() const
    {
        std::size_t end = at;
        while (end < text.size() && isNameChar(text[end]))
            ++end;
        return text.substr(at, end - at);
    }

    static NodePtr combine(Node::Kind kind, NodePtr left, NodePtr right)
    {
        auto node = std::make_unique<Node>(kind);
        node->children.push_back(std::move(left));
        node->children.push_back(std::move(right));
        return node;
    }

    // The loosest binding: true || false && false groups as true || (false && false). Chains lean
    // to the left, so three operands become OR(OR(first, second), third).
    NodePtr orExpression()
    {
        // The outermost call counts as 1, so 63 nested parentheses reach the limit of 64 and one
        // more is refused. The failing returns leave depth raised, which has no effect because the
        // parse ends with them.
        if (++depth > MAX_DEPTH)
            return fail("the expression is nested too deeply");
        NodePtr left = andExpression();
        while (left != nullptr && take("||")) {
            NodePtr right = andExpression();
            if (right == nullptr)
                return nullptr;
            left = combine(Node::OR, std::move(left), std::move(right));
        }
        --depth;
        return left;
    }

    NodePtr andExpression()
    {
        NodePtr left = notExpression();
        while (left != nullptr && take("&&")) {
            NodePtr right = notExpression();
            if (right == nullptr)
                return nullptr;
            left = combine(Node::AND, std::move(left), std::move(right));
        }
        return left;
    }

    // Negates one condition, not the rest of the line: !1 == 2 && true means (not 1 == 2) && true,
    // which holds.
    NodePtr notExpression()
    {
        skipSpaces();
        // "!=" and "!~" are comparison operators and not a negation followed by something else, so
        // they are left for the code below, which refuses them where a condition should start.
        if (at < text.size() && text[at] == '!' && text.compare(at, 2, "!=") != 0
            && text.compare(at, 2, "!~") != 0) {
            ++at;
            // Each "!" of a row is a further recursion and therefore counts against the same limit
            // as parentheses.
            if (++depth > MAX_DEPTH)
                return fail("the expression is nested too deeply");
            NodePtr inner = notExpression();
            --depth;
            if (inner == nullptr)
                return nullptr;
            auto node = std::make_unique<Node>(Node::NOT);
            node->children.push_back(std::move(inner));
            return node;
        }
        return primary();
    }

    // A lone word is no condition: %{HTTPS} by itself ends in "a comparison is missing", and a
    // test such as -n or -T is needed to turn it into a truth.
    NodePtr primary()
    {
        skipSpaces();
        if (take("(")) {
            NodePtr inner = orExpression();
            if (inner == nullptr)
                return nullptr;
            if (!take(")"))
                return fail("a \")\" is missing");
            return inner;
        }
        std::string name = peekName();
        // With "(" directly behind it the name is not a constant but a function name, which is
        // left to word and call to judge.
        if ((name == "true" || name == "false")
            && (at + name.size() >= text.size() || text[at + name.size()] != '(')) {
            at += name.size();
            return std::make_unique<Node>(name == "true" ? Node::TRUE_VALUE : Node::FALSE_VALUE);
        }
        if (!name.empty() && name[0] == '-') {
            for (const NamedOperator& unary : UNARY_OPERATORS) {
                if (name == unary.name) {
                    at += name.size();
                    NodePtr operand = word();
                    if (operand == nullptr)
                        return nullptr;
                    auto node = std::make_unique<Node>(Node::UNARY);
                    node->op = unary.op;
                    node->children.push_back(std::move(operand));
                    return node;
                }
            }
            return fail(join({"the test ", name, " is not supported"}));
        }
        NodePtr left = word();
        if (left == nullptr)
            return nullptr;
        return comparison(std::move(left));
    }

    NodePtr comparison(NodePtr left)
    {
        skipSpaces();
        // The two-byte operators come before the one-byte ones they begin with. With "<" first, 1
        // <= 2 would take "<" and then find "=" where a word has to stand.
        static const NamedOperator TEXT_OPERATORS[] = {
            {"==", OP_EQ}, {"!=", OP_NE}, {"<=", OP_LE}, {">=", OP_GE},
            {"<", OP_LT},  {">", OP_GT},  {"=", OP_EQ},
        };
        // Tried before the table, whose "=" would otherwise take the first byte of "=~". After
        // either token at stands two bytes past its start, so text[at - 2] is "=" or "!".
        if (take("=~") || take("!~")) {
            bool negate = text[at - 2] == '!';
            auto node = std::make_unique<Node>(Node::MATCH);
            node->negate = negate;
            node->children.push_back(std::move(left));
            if (!regularExpression(*node))
                return nullptr;
            return node;
        }
        for (const NamedOperator& op : TEXT_OPERATORS) {
            if (take(op.name))
                return binary(op.op, std::move(left));
        }
        std::string name = peekName();
        if (name == "in") {
            at += name.size();
            return list(std::move(left));
        }
        for (const NamedOperator& op : BINARY_OPERATORS) {
            if (name == op.name) {
                at += name.size();
                return binary(op.op, std::move(left));
            }
        }
        if (name.empty() && at >= text.size())
            return fail("a comparison is missing");
        std::string shown = name.empty() ? text.substr(at, 2) : name;
        return fail(join({"the operator \"", shown, "\" is not supported"}));
    }

    NodePtr binary(int op, NodePtr left)
    {
        NodePtr right = word();
        if (right == nullptr)
            return nullptr;
        auto node = combine(Node::BINARY, std::move(left), std::move(right));
        node->op = op;
        return node;
    }

    // The value becomes child 0 and the items follow from index 1, as the evaluation of IN
    // expects. An item is read before a comma is looked for, so "{}" and a comma right before "}"
    // are refused.
    NodePtr list(NodePtr left)
    {
        auto node = std::make_unique<Node>(Node::IN);
        node->children.push_back(std::move(left));
        if (!take("{"))
            return fail("\"in\" takes a list in braces");
        do {
            NodePtr item = word();
            if (item == nullptr)
                return nullptr;
            node->children.push_back(std::move(item));
        } while (take(","));
        if (!take("}"))
            return fail("a \"}\" is missing");
        return node;
    }

    // /pattern/flags or m<delimiter>pattern<delimiter>flags.
    bool regularExpression(Node& node)
    {
        skipSpaces();
        char delimiter = 0;
        if (at < text.size() && text[at] == '/') {
            delimiter = '/';
            ++at;
        } else if (at + 1 < text.size() && text[at] == 'm'
                   && std::ispunct(static_cast<unsigned char>(text[at + 1])) != 0) {
            delimiter = text[at + 1];
            at += 2;
        } else {
            fail("a regular expression is missing");
            return false;
        }
        std::string pattern;
        for (;; ++at) {
            if (at >= text.size()) {
                fail("the regular expression does not end");
                return false;
            }
            // Only an escaped delimiter loses its backslash; other escapes reach the pattern as
            // written. For example m#a\#\d#i gives the pattern a#\d without regard to case.
            if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == delimiter) {
                pattern += delimiter;
                ++at;
            } else if (text[at] == delimiter) {
                ++at;
                break;
            } else {
                pattern += text[at];
            }
        }
        bool caseless = false;
        while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) != 0) {
            if (text[at] != 'i') {
                fail(join({"the regular expression flag ", std::string(1, text[at]),
                           " is not supported"}));
                return false;
            }
            caseless = true;
            ++at;
        }
        ZuString error;
        // Compiling during the parse refuses a bad pattern with the message of the compile step,
        // and it guarantees that a MATCH node in a finished tree has the regex that
        // Evaluator::match dereferences.
        node.regex = RewriteRegex::compile(pattern.c_str(), caseless, error);
        if (!node.regex) {
            fail(static_cast<const char*>(error));
            return false;
        }
        return true;
    }

    // A word and the words joined to it with ".".
    NodePtr word()
    {
        NodePtr first = atom();
        if (first == nullptr)
            return nullptr;
        skipSpaces();
        // A single atom is returned without a CONCAT around it. The dot also joins digits: 10.1
        // without quotes is read as the words 10 and 1 and gives "101", so an address or a decimal
        // number has to be quoted.
        if (at >= text.size() || text[at] != '.')
            return first;
        auto concat = std::make_unique<Node>(Node::CONCAT);
        concat->children.push_back(std::move(first));
        while (take(".")) {
            NodePtr next = atom();
            if (next == nullptr)
                return nullptr;
            concat->children.push_back(std::move(next));
        }
        return concat;
    }

    NodePtr atom()
    {
        skipSpaces();
        if (at >= text.size())
            return fail("a word is missing");
        char c = text[at];
        if (c == '\'' || c == '"')
            return quoted(c);
        if (c == '%' && text.compare(at, 2, "%{") == 0)
            return reference();
        // Exactly one digit is taken, so only $0 to $9 can be written.
        if (c == '$' && at + 1 < text.size()
            && std::isdigit(static_cast<unsigned char>(text[at + 1])) != 0) {
            auto node = std::make_unique<Node>(Node::BACKREF);
            node->op = text[at + 1] - '0';
            at += 2;
            return node;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            std::size_t end = at;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0)
                ++end;
            auto node = std::make_unique<Node>(Node::TEXT);
            node->text = text.substr(at, end - at);
            at = end;
            return node;
        }
        std::string name = peekName();
        // A bare name is a word only as a function call, and the "(" must follow it without a
        // blank.
        if (!name.empty() && at + name.size() < text.size() && text[at + name.size()] == '(') {
            at += name.size() + 1;
            return call(name);
        }
        return fail(join({"\"", text.substr(at, 20), "\" is not a word of an expression"}));
    }

    // A quoted text: backslash escapes, %{...} references inside.
    NodePtr quoted(char quote)
    {
        ++at;
        // The result is a CONCAT even for plain text. flush also adds empty pieces, so '' holds
        // one empty TEXT and evaluates to the empty text, while "a%{HTTPS}b" becomes TEXT a,
        // VARIABLE HTTPS and TEXT b.
        auto concat = std::make_unique<Node>(Node::CONCAT);
        std::string literal;
        auto flush = [&]() {
            auto node = std::make_unique<Node>(Node::TEXT);
            node->text = literal;
            concat->children.push_back(std::move(node));
            literal.clear();
        };
        for (;;) {
            if (at >= text.size())
                return fail("a quoted text does not end");
            char c = text[at];
            if (c == quote) {
                ++at;
                break;
            }
            // The byte behind a backslash is taken as it stands, which lets the text contain its
            // own quote, or a literal "%{" written as "\%{". A "$1" inside quotes is no reference
            // and stays two plain bytes.
            if (c == '\\' && at + 1 < text.size()) {
                literal += text[at + 1];
                at += 2;
            } else if (c == '%' && text.compare(at, 2, "%{") == 0) {
                flush();
                NodePtr reference = this->reference();
                if (reference == nullptr)
                    return nullptr;
                concat->children.push_back(std::move(reference));
            } else {
                literal += c;
                ++at;
            }
        }
        flush();
        return concat;
    }

    // Names are compared without case, and several lead to the same source. source is written only
    // when the result is true; call relies on this, passing an uninitialised variable and reading
    // it only in that case.
    static bool sourceOf(const std::string& name, Source& source)
    {
        const struct {
            const char* name;
            Source source;
        } sources[] = {
            {"req", Source::REQUEST_HEADER},  {"http", Source::REQUEST_HEADER},
            {"req_novary", Source::REQUEST_HEADER}, {"resp", Source::RESPONSE_HEADER},
            {"env", Source::ENVIRONMENT},     {"reqenv", Source::ENVIRONMENT},
            {"osenv", Source::OS_ENVIRONMENT},
        };
        for (const auto& entry : sources) {
            if (strcasecmp(name.c_str(), entry.name) == 0) {
                source = entry.source;
                return true;
            }
        }
        return false;
    }

    // %{NAME} or %{function:argument}.
    NodePtr reference()
    {
        at += 2;
        // The first "}" ends the reference, so a lookup argument cannot contain one. In
        // %{HTTP:Accept} the colon is at index 4: "HTTP" selects the request headers and "Accept"
        // becomes a fixed TEXT argument, whereas call accepts a computed word.
        std::size_t close = text.find('}', at);
        if (close == std::string::npos)
            return fail("a \"}\" is missing");
        std::string inside = text.substr(at, close - at);
        at = close + 1;
        std::size_t colon = inside.find(':');
        if (colon == std::string::npos) {
            if (!isVariable(inside))
                return fail(join({"the variable ", inside, " is not supported"}));
            auto node = std::make_unique<Node>(Node::VARIABLE);
            node->text = inside;
            return node;
        }
        auto node = std::make_unique<Node>(Node::LOOKUP);
        if (!sourceOf(inside.substr(0, colon), node->source))
            return fail(join({"the function ", inside.substr(0, colon), " is not supported"}));
        auto argument = std::make_unique<Node>(Node::TEXT);
        argument->text = inside.substr(colon + 1);
        node->children.push_back(std::move(argument));
        return node;
    }

    // function(word), after the "(".
    NodePtr call(const std::string& name)
    {
        static const struct {
            const char* name;
            Function function;
        } functions[] = {{"tolower", FN_TOLOWER}, {"toupper", FN_TOUPPER},
                         {"escape", FN_ESCAPE},   {"unescape", FN_UNESCAPE}};
        std::unique_ptr<Node> node;
        Source source;
        // Lookups are tried before the text functions. Both kinds of node get the argument as
        // their single child, so http('Accept') is evaluated in the same way as %{http:Accept}.
        if (sourceOf(name, source)) {
            node = std::make_unique<Node>(Node::LOOKUP);
            node->source = source;
        } else {
            for (const auto& entry : functions) {
                if (strcasecmp(name.c_str(), entry.name) == 0) {
                    node = std::make_unique<Node>(Node::FUNCTION);
                    node->op = entry.function;
                }
            }
        }
        if (node == nullptr)
            return fail(join({"the function ", name, " is not supported"}));
        // word can come back here through atom, as in tolower(escape('A')), so nested calls share
        // the depth limit with parentheses and "!".
        if (++depth > MAX_DEPTH)
            return fail("the expression is nested too deeply");
        NodePtr argument = word();
        --depth;
        if (argument == nullptr)
            return nullptr;
        if (!take(")"))
            return fail("a \")\" is missing");
        node->children.push_back(std::move(argument));
        return node;
    }

    const std::string& text;
    std::size_t at = 0;
    int depth = 0;
    std::string failure;
};

// Returns null with a message in error when the text is refused. The nodes hold copies of the
// texts they need, so the caller may drop text once this has returned.
std::shared_ptr<const RewriteExpression> RewriteExpression::parse(const std::string& text,
                                                                  std::string& error)
{
    Parser parser(text);
    std::unique_ptr<Node> root = parser.parseAll(error);
    if (root == nullptr) {
        if (error.empty())
            error = "the expression is empty";
        return nullptr;
    }
    return std::shared_ptr<const RewriteExpression>(new RewriteExpression(std::move(root)));
}

bool RewriteExpression::isVariable(const std::string& name)
{
    for (const char* variable : VARIABLES) {
        if (name == variable)
            return true;
    }
    return false;
}

RewriteExpression::RewriteExpression(std::unique_ptr<Node> root) : root(std::move(root)) {}

// Defined here and not in the class because destroying the unique_ptr needs the complete Node
// type.
RewriteExpression::~RewriteExpression() = default;

// ---- evaluation -------------------------------------------------------------------------------

class RewriteExpression::Evaluator {
public:
    // One evaluator serves one evaluation, so captures and limited do not carry over to the next.
    // Context and error are held by reference and must outlive it.
    Evaluator(Context& context, std::string& error) : context(context), error(error) {}

    bool limited = false;  // a regular expression reached a limit of the engine

    bool truth(const Node& node)
    {
        switch (node.kind) {
        case Node::TRUE_VALUE:
            return true;
        case Node::FALSE_VALUE:
            return false;
        case Node::NOT:
            return !truth(*node.children[0]);
        case Node::AND:
            // The left side runs first, and the right side only if it is still needed. A $1 on the
            // right can therefore use a match made on the left, and a skipped match changes no
            // captures.
            return truth(*node.children[0]) && truth(*node.children[1]);
        case Node::OR:
            return truth(*node.children[0]) || truth(*node.children[1]);
        case Node::BINARY:
            return binary(node.op, word(*node.children[0]), word(*node.children[1]));
        case Node::UNARY:
            return unary(node.op, word(*node.children[0]));
        case Node::MATCH:
            return match(node);
        case Node::IN: {
            // The value is read once; the items are read in order up to the first equal one.
            // Equality is exact, with case.
            std::string value = word(*node.children[0]);
            for (std::size_t i = 1; i < node.children.size(); ++i) {
                if (word(*node.children[i]) == value)
                    return true;
            }
            return false;
        }
        default:
            return false;
        }
    }

    std::string word(const Node& node)
    {
        switch (node.kind) {
        case Node::TEXT:
            return node.text;
        case Node::VARIABLE:
            return context.variable(node.text);
        case Node::LOOKUP:
            return context.lookup(node.source, word(*node.children[0]));
        case Node::BACKREF: {
            int n = node.op;
            if (!captures.isSet(n))
                return "";
            // The offsets count from the start of subject, which is why match replaces subject and
            // captures together. A group that is not set gives the empty text and no error.
            return subject.substr(captures.start(n), captures.end(n) - captures.start(n));
        }
        case Node::FUNCTION:
            return function(node.op, word(*node.children[0]));
        case Node::CONCAT: {
            std::string out;
            for (const auto& child : node.children)
                out += word(*child);
            return out;
        }
        default:
            return "";
        }
    }

private:
    static bool binary(int op, const std::string& left, const std::string& right)
    {
        // strtoll reads a leading number, gives 0 when there is none and stops at the limits of
        // long long, so 'abc' -eq 0 holds and '12px' counts as 12. Text order goes by bytes: 10 <
        // 9 is true because "1" sorts before "9", while 10 -lt 9 is false.
        long long a = std::strtoll(left.c_str(), nullptr, 10);
        long long b = std::strtoll(right.c_str(), nullptr, 10);
        int order = left.compare(right);
        switch (op) {
        case OP_EQ: return order == 0;
        case OP_NE: return order != 0;
        case OP_LT: return order < 0;
        case OP_LE: return order <= 0;
        case OP_GT: return order > 0;
        case OP_GE: return order >= 0;
        case OP_INT_EQ: return a == b;
        case OP_INT_NE: return a != b;
        case OP_INT_LT: return a < b;
        case OP_INT_LE: return a <= b;
        case OP_INT_GT: return a > b;
        case OP_INT_GE: return a >= b;
        case OP_STRMATCH: return fnmatch(right.c_str(), left.c_str(), 0) == 0;
        case OP_STRCMATCH: return fnmatch(right.c_str(), left.c_str(), FNM_CASEFOLD) == 0;
        case OP_FNMATCH: return fnmatch(right.c_str(), left.c_str(), FNM_PATHNAME) == 0;
        case OP_IPMATCH: {
            AccessAddress range;
            // A right side that does not parse as an address or range makes the test false and
            // leaves no message.
            return AccessAddress::parse(right, range) && range.contains(left.c_str());
        }
        default: return false;
        }
    }

    bool unary(int op, const std::string& value)
    {
        struct stat info;
        switch (op) {
        case OP_NONEMPTY:
            return !value.empty();
        case OP_EMPTY:
            return value.empty();
        case OP_TRUE_TEXT:
            // The comparison ignores case, so "Off" is false; a text that is not in this list,
            // such as "00", is true.
            for (const char* no : {"", "0", "off", "false", "no"}) {
                if (strcasecmp(value.c_str(), no) == 0)
                    return false;
            }
            return true;
        case OP_REMOTE_IN: {
            AccessAddress range;
            return AccessAddress::parse(value, range)
                   && range.contains(context.variable("REMOTE_ADDR").c_str());
        }
        // Needs lstat, since stat would follow the link and report its target.
        case OP_IS_LINK:
            return ::lstat(value.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        default:
            break;
        }
        // The remaining tests share one stat call, which follows links, so -L and -d can both hold
        // for a link to a folder. A path that cannot be read this way fails them all.
        if (value.empty() || ::stat(value.c_str(), &info) != 0)
            return false;
        if (op == OP_IS_DIR)
            return S_ISDIR(info.st_mode);
        if (op == OP_IS_FILE)
            return S_ISREG(info.st_mode);
        if (op == OP_NONEMPTY_FILE)
            return S_ISREG(info.st_mode) && info.st_size > 0;
        return true;  // OP_EXISTS
    }

    bool match(const Node& node)
    {
        std::string value = word(*node.children[0]);
        RewriteCaptures found;
        ZuString message;
        RewriteMatcher::Result r = context.matcher().match(*node.regex, value.data(), value.size(),
                                                           &found, message);
        if (r == RewriteMatcher::LIMIT) {
            // Undecided: the whole expression is false; told at most once a minute per pattern.
            limited = true;
            // The order of the two tests matters: the notice is asked for only while error is
            // empty, so it is not used up when its message would have no place. limited is set in
            // either case, because evaluate must learn of the limit even when no message is given.
            if (error.empty() && node.regex->takeLimitNotice())
                error = static_cast<const char*>(message);
            return false;
        }
        if (r == RewriteMatcher::FAILED) {
            // The first message is kept, and evaluate turns the whole result false when it finds
            // one.
            if (error.empty())
                error = static_cast<const char*>(message);
            return false;
        }
        // Without a match the earlier subject and captures stay in use. A match under !~ is
        // recorded as well, although the result is then false.
        if (r == RewriteMatcher::MATCH) {
            subject = value;
            captures = found;
        }
        return (r == RewriteMatcher::MATCH) != node.negate;
    }

    static std::string function(int function, const std::string& value)
    {
        std::string out = value;
        switch (function) {
        case FN_TOLOWER:
            for (char& c : out)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return out;
        case FN_TOUPPER:
            for (char& c : out)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return out;
        case FN_ESCAPE:
            return escapeText(value);
        default:
            return unescapeText(value);
        }
    }

    Context& context;
    std::string& error;
    std::string subject;        // of the last regular expression that matched
    RewriteCaptures captures;   // and its captures
};

// The truth of the tree alone is not enough: in !(1 =~ /x/) a limit makes the match false and the
// negation turns that into true. Checking error and limited afterwards keeps such an undecided
// condition from holding. A false result with an empty error can therefore mean either that the
// condition does not hold or that a limit was reached without a notice.
bool RewriteExpression::evaluate(Context& context, std::string& error) const
{
    error.clear();
    Evaluator evaluator(context, error);
    bool result = evaluator.truth(*root);
    return error.empty() && !evaluator.limited && result;
}
