#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "program.h"
#include "query/condition.h"

namespace Query {

namespace {

enum class Token : std::uint8_t {
    end,
    dot,     // . alone
    field,   // .name or ."text": text holds the key
    name,    // an identifier
    string,  // text holds its bytes
    number,  // text holds its spelling
    lparen,
    rparen,
    lbracket,
    rbracket,
    comma,
    semicolon,
    pipe,
    relation,
    minus,
    unsupported,  // an operator of jq's outside the language: text holds it
};

struct Lexeme {
    Token token = Token::end;
    std::size_t offset = 0;
    std::string text;
    Relation relation = Relation::eq;
};

bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// jq's words that are no function: what they begin is outside the language.
const char* const keywords[] = {"def",   "if",    "then",   "elif",    "else",
                                "end",   "as",    "reduce", "foreach", "try",
                                "catch", "label", "import", "include", "__loc__"};

class Parser {
public:
    Parser(const std::string& text, Program& program) : text(text), program(program) { advance(); }

    int pipe() {
        // Parsing and evaluating recurse: a bound on nesting keeps the stack.
        if (++depth > max_depth)
            fail("nesting deeper than " + std::to_string(max_depth), current.offset);
        const int left = alternatives();
        int node = left;
        if (current.token == Token::pipe) {
            advance();
            node = add(Op::pipe, left, pipe());
        }
        --depth;
        return node;
    }

    // A path alone, for --select: a chain of keys and indices from `.`.
    int path() {
        if (current.token != Token::dot && current.token != Token::field)
            fail("a path beginning with '.' is expected", current.offset);
        return postfix(term());
    }

    const Lexeme& get_current() const { return current; }
    void advance() { current = lex(); }
    [[noreturn]] void unexpected() {
        if (current.token == Token::end) fail("unexpected end", current.offset);
        if (current.token == Token::unsupported)
            fail("unsupported operator '" + current.text + "'", current.offset);
        fail("unexpected '" + spelling() + "'", current.offset);
    }
    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw Syntax_error(what + " at column " + std::to_string(column(offset)));
    }

private:
    int alternatives() {
        if (current.token == Token::comma) unexpected();
        const int left = disjunction();
        if (current.token == Token::comma) fail("unsupported operator ','", current.offset);
        return left;
    }

    int disjunction() {
        int left = conjunction();
        while (current.token == Token::name && current.text == "or") {
            advance();
            left = add(Op::either, left, conjunction());
        }
        return left;
    }

    int conjunction() {
        int left = comparison();
        while (current.token == Token::name && current.text == "and") {
            advance();
            left = add(Op::both, left, comparison());
        }
        return left;
    }

    int comparison() {
        const int left = postfix(term());
        if (current.token != Token::relation) return left;
        const Relation relation = current.relation;
        advance();
        const int node = add(Op::compare, left, postfix(term()));
        program.nodes[static_cast<std::size_t>(node)].relation = relation;
        // jq's comparisons do not chain: a == b == c is no expression.
        if (current.token == Token::relation) unexpected();
        return node;
    }

    int term() {
        Lexeme lexeme = current;
        switch (lexeme.token) {
            case Token::dot:
                advance();
                if (current.token == Token::lbracket) return bracket(add(Op::identity));
                return add(Op::identity);
            case Token::field:
                advance();
                return key(add(Op::identity), std::move(lexeme.text));
            case Token::string: {
                advance();
                Value value;
                value.kind = Kind::string;
                const int node = add(Op::literal);
                program.nodes[static_cast<std::size_t>(node)].literal = value;
                program.nodes[static_cast<std::size_t>(node)].text = std::move(lexeme.text);
                return node;
            }
            case Token::minus:
                advance();
                if (current.token != Token::number) fail("unsupported operator '-'", lexeme.offset);
                return number(true);
            case Token::number:
                return number(false);
            case Token::lparen: {
                advance();
                const int inside = pipe();
                if (current.token != Token::rparen) unexpected();
                advance();
                return inside;
            }
            case Token::name:
                return call();
            default:
                unexpected();
        }
    }

    // Keys and indices after a term: .a.b, .a[0], (.a)."b".
    int postfix(int node) {
        for (;;) {
            if (current.token == Token::field) {
                std::string name = std::move(current.text);
                advance();
                node = key(node, std::move(name));
            } else if (current.token == Token::lbracket) {
                node = bracket(node);
            } else if (current.token == Token::dot) {
                // jq 1.6 takes no .[ after a path: .a.[0] is no expression.
                unexpected();
            } else {
                return node;
            }
        }
    }

    // [ "key" ] or [ integer ], after the term it indexes.
    int bracket(int subject) {
        const std::size_t open = current.offset;
        advance();
        if (current.token == Token::rbracket) fail("unsupported iteration '[]'", open);
        int node;
        if (current.token == Token::string) {
            node = key(subject, std::move(current.text));
            advance();
        } else {
            const bool negative = current.token == Token::minus;
            if (negative) advance();
            if (current.token != Token::number)
                fail("an index that is not a literal", current.offset);
            const std::int64_t index = integer(current.text, negative, current.offset);
            advance();
            node = add(Op::index, subject);
            program.nodes[static_cast<std::size_t>(node)].index = index;
        }
        if (current.token != Token::rbracket) unexpected();
        advance();
        return node;
    }

    std::int64_t integer(const std::string& spelling, bool negative, std::size_t offset) const {
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(spelling.data(), spelling.data() + spelling.size(), value);
        if (error != std::errc() || end != spelling.data() + spelling.size())
            fail("an index that is not a whole number", offset);
        return negative ? -value : value;
    }

    int key(int subject, std::string name) {
        const int node = add(Op::key, subject);
        program.nodes[static_cast<std::size_t>(node)].text = std::move(name);
        return node;
    }

    int number(bool negative) {
        const std::string& spelling = current.text;
        Value value;
        value.kind = Kind::number;
        std::uint64_t whole = 0;
        const auto [end, error] =
            std::from_chars(spelling.data(), spelling.data() + spelling.size(), whole);
        if (error == std::errc() && end == spelling.data() + spelling.size() &&
            (!negative || whole <= std::uint64_t{1} << 63)) {
            if (!negative || whole == 0) {
                value.number.form = Number::natural;
                value.number.positive = whole;
            } else {
                value.number.form = Number::negative_integer;
                value.number.negative = static_cast<std::int64_t>(0 - whole);
            }
        } else {
            double real = std::strtod(spelling.c_str(), nullptr);
            if (!(real <= std::numeric_limits<double>::max()))
                real = std::numeric_limits<double>::max();  // jq's reading of a huge literal
            value.number.form = Number::floating;
            value.number.real = negative ? -real : real;
        }
        advance();
        const int node = add(Op::literal);
        program.nodes[static_cast<std::size_t>(node)].literal = value;
        return node;
    }

    int call() {
        const Lexeme name = current;
        advance();
        const std::string& word = name.text;
        if (word == "true" || word == "false" || word == "null") {
            Value value;
            value.kind = word == "true" ? Kind::true_ : word == "false" ? Kind::false_ : Kind::null;
            const int node = add(Op::literal);
            program.nodes[static_cast<std::size_t>(node)].literal = value;
            return node;
        }
        if (word == "and" || word == "or") fail("unexpected '" + word + "'", name.offset);
        for (const char* keyword : keywords)
            if (word == keyword) fail("unsupported keyword '" + word + "'", name.offset);
        struct Function {
            const char* name;
            Op op;
            bool takes_text;  // one string literal; else none
        };
        static const Function functions[] = {
            {"not", Op::negate, false},
            {"length", Op::length, false},
            {"type", Op::type, false},
            {"has", Op::has_key, true},
            {"startswith", Op::starts_with, true},
            {"endswith", Op::ends_with, true},
            {"contains", Op::contains, true},
            {"test", Op::test, true},
        };
        const Function* function = nullptr;
        for (const Function& one : functions)
            if (word == one.name) function = &one;
        if (function == nullptr) fail("unknown function '" + word + "'", name.offset);
        const bool has_arguments = current.token == Token::lparen;
        if (!function->takes_text) {
            if (has_arguments) fail("'" + word + "' takes no argument", current.offset);
            return add(function->op);
        }
        if (!has_arguments) fail("'" + word + "' takes one argument", name.offset);
        advance();
        Op op = function->op;
        const Lexeme argument = current;
        std::int64_t index = 0;
        if (op == Op::has_key &&
            (argument.token == Token::number || argument.token == Token::minus)) {
            const bool negative = argument.token == Token::minus;
            if (negative) advance();
            if (current.token != Token::number) unexpected();
            index = integer(current.text, negative, current.offset);
            op = Op::has_index;
        } else if (argument.token != Token::string) {
            if (argument.token == Token::end || argument.token == Token::rparen) unexpected();
            fail(
                "'" + word + "' takes a " +
                    std::string(op == Op::has_key ? "string or integer literal" : "string literal"),
                argument.offset);
        }
        advance();
        if (current.token == Token::semicolon)
            fail("'" + word + "' takes one argument", current.offset);
        if (current.token != Token::rparen) unexpected();
        advance();
        const int node = add(op);
        Node& made = program.nodes[static_cast<std::size_t>(node)];
        made.index = index;
        if (op != Op::has_index) made.text = argument.text;
        if (op == Op::test) {
            RE2::Options options;
            options.set_log_errors(false);
            auto regex = std::make_shared<const re2::RE2>(made.text, options);
            if (!regex->ok())
                fail("invalid regular expression (" + regex->error() + ")", argument.offset);
            made.regex = std::move(regex);
        }
        return node;
    }

    int add(Op op, int left = -1, int right = -1) {
        // Children come before their parents, so depths add up in one pass.
        unsigned below = 0;
        for (const int child : {left, right})
            if (child >= 0) below = std::max(below, depths[static_cast<std::size_t>(child)]);
        if (below + 1 > max_depth)
            fail("nesting deeper than " + std::to_string(max_depth), current.offset);
        depths.push_back(below + 1);
        Node node;
        node.op = op;
        node.left = left;
        node.right = right;
        program.nodes.push_back(std::move(node));
        return static_cast<int>(program.nodes.size() - 1);
    }

    std::size_t column(std::size_t offset) const {
        std::size_t characters = 1;
        for (std::size_t i = 0; i < offset && i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
        return characters;
    }

    std::string spelling() const {
        switch (current.token) {
            case Token::string:
                return "\"" + current.text + "\"";
            case Token::field:
                return "." + current.text;
            default:
                return current.text;
        }
    }

    // A string literal from its opening quote at `at`; returns its end.
    std::size_t string_at(std::size_t at, std::string& out) const {
        const std::size_t start = at++;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"') return at;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at == text.size()) break;
            const char escape = text[at++];
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out += escape;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(at, code)) fail("invalid escape", at - 2);
                    at += 4;
                    if (code >= 0xD800 && code < 0xDC00 && at + 1 < text.size() &&
                        text[at] == '\\' && text[at + 1] == 'u') {
                        std::uint32_t low = 0;
                        if (hex4(at + 2, low) && low >= 0xDC00 && low < 0xE000) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                            at += 6;
                        }
                    }
                    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
                    append_utf8(out, code);
                    break;
                }
                case '(':
                    fail("unsupported string interpolation", at - 2);
                default:
                    fail("invalid escape", at - 2);
            }
        }
        fail("unterminated string", start);
    }

    bool hex4(std::size_t at, std::uint32_t& code) const {
        if (at + 4 > text.size()) return false;
        code = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            const int digit = is_digit(c)              ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) return false;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    Lexeme lex() {
        std::size_t at = position;
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
        Lexeme lexeme;
        lexeme.offset = at;
        if (at == text.size()) {
            position = at;
            return lexeme;
        }
        const char c = text[at];
        const auto two = [&](const char* pair) {
            return at + 1 < text.size() && text[at] == pair[0] && text[at + 1] == pair[1];
        };
        std::size_t next = at + 1;
        if (c == '.') {
            if (at + 1 < text.size() && is_name_start(text[at + 1])) {
                lexeme.token = Token::field;
                next = at + 2;
                while (next < text.size() && is_name_char(text[next])) ++next;
                lexeme.text = text.substr(at + 1, next - at - 1);
            } else if (at + 1 < text.size() && text[at + 1] == '"') {
                lexeme.token = Token::field;
                next = string_at(at + 1, lexeme.text);
            } else if (at + 1 < text.size() && text[at + 1] == '.') {
                lexeme.token = Token::unsupported;
                lexeme.text = "..";
                next = at + 2;
            } else if (at + 1 < text.size() && is_digit(text[at + 1])) {
                lexeme.token = Token::number;
                next = number_end(at);
                lexeme.text = text.substr(at, next - at);
            } else {
                lexeme.token = Token::dot;
                lexeme.text = ".";
            }
        } else if (is_name_start(c)) {
            lexeme.token = Token::name;
            while (next < text.size() &&
                   (is_name_char(text[next]) ||
                    (text[next] == ':' && next + 1 < text.size() && text[next + 1] == ':')))
                next += text[next] == ':' ? 2u : 1u;
            lexeme.text = text.substr(at, next - at);
        } else if (is_digit(c)) {
            lexeme.token = Token::number;
            next = number_end(at);
            lexeme.text = text.substr(at, next - at);
        } else if (c == '"') {
            lexeme.token = Token::string;
            next = string_at(at, lexeme.text);
        } else if (two("==") || two("!=") || two("<=") || two(">=")) {
            lexeme.token = Token::relation;
            lexeme.relation = c == '='   ? Relation::eq
                              : c == '!' ? Relation::ne
                              : c == '<' ? Relation::le
                                         : Relation::ge;
            lexeme.text = text.substr(at, 2);
            next = at + 2;
        } else if (two("//") || two("|=") || two("+=") || two("-=") || two("*=") || two("/=") ||
                   two("%=") || two("?/")) {
            lexeme.token = Token::unsupported;
            lexeme.text = text.substr(at, 2);
            next = at + 2;
            if (lexeme.text == "//" && next < text.size() && text[next] == '=') {
                lexeme.text = "//=";
                ++next;
            }
        } else {
            lexeme.text = std::string(1, c);
            switch (c) {
                case '<':
                    lexeme.token = Token::relation;
                    lexeme.relation = Relation::lt;
                    break;
                case '>':
                    lexeme.token = Token::relation;
                    lexeme.relation = Relation::gt;
                    break;
                case '(':
                    lexeme.token = Token::lparen;
                    break;
                case ')':
                    lexeme.token = Token::rparen;
                    break;
                case '[':
                    lexeme.token = Token::lbracket;
                    break;
                case ']':
                    lexeme.token = Token::rbracket;
                    break;
                case ',':
                    lexeme.token = Token::comma;
                    break;
                case ';':
                    lexeme.token = Token::semicolon;
                    break;
                case '|':
                    lexeme.token = Token::pipe;
                    break;
                case '-':
                    lexeme.token = Token::minus;
                    break;
                case '+':
                case '*':
                case '/':
                case '%':
                case '=':
                case '?':
                case '$':
                case '{':
                case '}':
                case '@':
                case '#':
                    lexeme.token = Token::unsupported;
                    break;
                default: {
                    // The whole character, however many bytes it takes.
                    while (next < text.size() &&
                           (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
                        ++next;
                    lexeme.text = text.substr(at, next - at);
                    fail("unexpected '" + lexeme.text + "'", at);
                }
            }
        }
        position = next;
        return lexeme;
    }

    // jq's numbers: digits with an optional fraction and exponent.
    std::size_t number_end(std::size_t at) const {
        while (at < text.size() && is_digit(text[at])) ++at;
        if (at < text.size() && text[at] == '.') {
            ++at;
            while (at < text.size() && is_digit(text[at])) ++at;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            std::size_t exponent = at + 1;
            if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
                ++exponent;
            if (exponent < text.size() && is_digit(text[exponent])) {
                at = exponent;
                while (at < text.size() && is_digit(text[at])) ++at;
            }
        }
        return at;
    }

    static constexpr unsigned max_depth = 256;

    const std::string& text;
    Program& program;
    std::vector<unsigned> depths;  // of each node's tree
    unsigned depth = 0;            // pipes open
    std::size_t position = 0;
    Lexeme current;
};

// String literals point at their node's text once no node moves any more.
void settle(Program& program) {
    for (Node& node : program.nodes) {
        if (node.op != Op::literal || node.literal.kind != Kind::string) continue;
        node.literal.text = node.text.data();
        node.literal.size = node.text.size();
    }
}

std::string trimmed(const std::string& text, std::size_t from, std::size_t to) {
    while (from < to && std::strchr(" \t\r\n", text[from]) != nullptr) ++from;
    while (to > from && std::strchr(" \t\r\n", text[to - 1]) != nullptr) --to;
    return text.substr(from, to - from);
}

}  // namespace

Syntax_error::~Syntax_error() = default;

std::shared_ptr<const Program> parse_condition(const std::string& text) {
    auto program = std::make_shared<Program>();
    Parser parser(text, *program);
    program->root = parser.pipe();
    if (parser.get_current().token != Token::end) parser.unexpected();
    settle(*program);
    return program;
}

std::shared_ptr<const Program> parse_paths(const std::string& text) {
    auto program = std::make_shared<Program>();
    Parser parser(text, *program);
    for (;;) {
        const std::size_t start = parser.get_current().offset;
        program->paths.push_back(parser.path());
        const std::size_t stop = parser.get_current().offset;
        program->path_texts.push_back(trimmed(text, start, stop));
        if (parser.get_current().token == Token::end) break;
        if (parser.get_current().token != Token::comma) parser.unexpected();
        parser.advance();
    }
    settle(*program);
    return program;
}

}  // namespace Query
