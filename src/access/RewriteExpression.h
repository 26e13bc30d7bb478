#pragma once
// RewriteExpression: the boolean expressions of .htaccess files (<If "...">, <ElseIf "...">,
// Header ... "expr=...", Require expr, SetEnvIfExpr), in the part of Apache's expression syntax
// that such files use:
//     true  false  !e  e && e  e || e  ( e )
//     w == w  w != w  w < w  w <= w  w > w  w >= w          text comparison
//     w -eq w  (-ne -lt -le -gt -ge, also without the "-")   whole numbers
//     w =~ /regex/i  w !~ m#regex#                           regular expression, $0-$9 after it
//     w -strmatch w  w -strcmatch w  w -fnmatch w  w -ipmatch w  w in { w, w }
//     -n w  -z w  -T w  -R w  -d w  -e w  -f w  -s w  -L w  -h w  -F w
// where a word w is a number, a 'quoted' or "quoted" text (which may hold %{NAME}), %{NAME},
// %{function:argument}, function(w) (req, http, resp, env, reqenv, osenv, tolower, toupper,
// escape, unescape), $0 to $9, or words joined with ".". Anything else is refused when parsing,
// so a line that holds it can be skipped or refused instead of being decided wrongly.
//
// A parsed expression is immutable and may be shared (std::shared_ptr); evaluating it reads the
// request through a Context and changes nothing but the context's matcher.

#include "RewriteRegex.h"

#include <memory>
#include <string>
#include <vector>

class RewriteExpression {
public:
    // The sources of a function call or a %{function:argument} reference.
    enum class Source { REQUEST_HEADER, RESPONSE_HEADER, ENVIRONMENT, OS_ENVIRONMENT };

    // What an expression reads while it is evaluated.
    class Context {
    public:
        virtual ~Context() = default;
        // The value of %{name} (name is one of isVariable's names; "" when it has none).
        virtual std::string variable(const std::string& name) = 0;
        // The value name has in source ("" when it has none).
        virtual std::string lookup(Source source, const std::string& name) = 0;
        // The matcher for =~ and !~ (of the evaluating thread).
        virtual RewriteMatcher& matcher() = 0;
    };

    // Parses text. Returns null, with the reason in error, when text is not an expression of the
    // syntax above (also when it names a variable or function this engine does not know).
    static std::shared_ptr<const RewriteExpression> parse(const std::string& text,
                                                          std::string& error);
    // True when name is a variable an expression may read (the request's and the response's
    // variables of Apache's expression syntax).
    static bool isVariable(const std::string& name);

    // The truth of the expression for context. A regular expression that cannot decide (a limit
    // of the engine reached) makes the whole expression false, with PCRE2's message in error at
    // most once a minute per pattern; another failure of PCRE2 likewise, every time. error is
    // left empty otherwise.
    bool evaluate(Context& context, std::string& error) const;

    ~RewriteExpression();
    RewriteExpression(const RewriteExpression&) = delete;
    RewriteExpression& operator=(const RewriteExpression&) = delete;

    struct Node;  // a node of the parsed tree (RewriteExpression.cpp)

private:
    class Parser;
    class Evaluator;

    explicit RewriteExpression(std::unique_ptr<Node> root);

    std::unique_ptr<Node> root;
};
