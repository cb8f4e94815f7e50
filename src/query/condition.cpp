#include "query/condition.h"

#include "evaluator.h"

namespace Query {

Condition::Condition(const std::string& text)
    : program(parse_condition(text)), evaluator(std::make_unique<Evaluator>(*program)) {}

Condition::Condition(const Condition& other)
    : program(other.program), evaluator(std::make_unique<Evaluator>(*program)) {}

Condition::~Condition() = default;

bool Condition::matches(const unsigned char* data, std::size_t length) {
    const Value root = evaluator->begin(data, length, "Query::Condition::matches()");
    return Evaluator::truthy(evaluator->evaluate(program->root, root));
}

Projection::Projection(const std::string& text)
    : program(parse_paths(text)), evaluator(std::make_unique<Evaluator>(*program)) {}

Projection::Projection(const Projection& other)
    : program(other.program), evaluator(std::make_unique<Evaluator>(*program)) {}

Projection::~Projection() = default;

namespace {

// A MessagePack header of `lead` (fix form) or the 16- or 32-bit form.
void put_header(std::string& out, std::size_t size, unsigned fix_lead, std::size_t fix_limit,
                unsigned char lead8, unsigned char lead16, unsigned char lead32) {
    if (size < fix_limit) {
        out += static_cast<char>(fix_lead | size);
    } else if (lead8 != 0 && size < 0x100) {
        out += static_cast<char>(lead8);
        out += static_cast<char>(size);
    } else if (size < 0x10000) {
        out += static_cast<char>(lead16);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(lead32);
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift & 0xFF);
    }
}

}  // namespace

void Projection::project(const unsigned char* data, std::size_t length, std::string& out) {
    const Value root = evaluator->begin(data, length, "Query::Projection::project()");
    out.clear();
    put_header(out, program->paths.size(), 0x80, 16, 0, 0xDE, 0xDF);
    for (std::size_t i = 0; i < program->paths.size(); ++i) {
        const std::string& key = program->path_texts[i];
        put_header(out, key.size(), 0xA0, 32, 0xD9, 0xDA, 0xDB);
        out += key;
        const Value value = evaluator->evaluate(program->paths[i], root);
        if (value.at == nullptr || value.kind == Kind::error) {
            out += '\xC0';
            continue;
        }
        const unsigned char* stop = evaluator->skip(value.at);
        out.append(reinterpret_cast<const char*>(value.at),
                   static_cast<std::size_t>(stop - value.at));
    }
}

}  // namespace Query
