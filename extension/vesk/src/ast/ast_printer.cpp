/*
 * Copies a node tree and writes one back as AST text. Both walk the tree recursively, parents
 * before children and children in order, so stack use grows with the depth of the tree.
 */
#include "ast/ast.hpp"

namespace vesk::ast {

std::unique_ptr<Node> CopyTree(const Node &node) {
	auto copy = std::make_unique<Node>();
	copy->code = node.code;
	copy->name = node.name;
	copy->value = node.value;
	copy->comma_before_children = node.comma_before_children;
	copy->offset = node.offset;
	for (const auto &child : node.children) {
		copy->children.push_back(CopyTree(*child));
	}
	return copy;
}

std::string EncodeField(std::string_view text) {
	static const char *hex = "0123456789ABCDEF";
	std::string out;
	for (char ch : text) {
		// The unsigned cast keeps bytes from 0x80 up from becoming negative table indexes: 0xC3 is
		// written as "%C3", from hex[12] and hex[3].
		auto c = static_cast<unsigned char>(ch);
		bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
		             c == '.' || c == '-' || c == '~' || c == '/';
		if (plain) {
			out.push_back(ch);
		} else {
			out.push_back('%');
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

namespace {

void Print(const Node &node, std::string &out) {
	// The comma after the name is written even when the value is empty. A Constant node named "a
	// b" with value "1" and the flag set becomes "[5,a%20b,1,]".
	out += "[" + std::to_string(static_cast<int>(node.code)) + "," + EncodeField(node.name) + ",";
	out += EncodeField(node.value);
	if (node.comma_before_children) {
		out += ",";
	}
	for (const auto &child : node.children) {
		Print(*child, out);
	}
	out += "]";
}

} // namespace

std::string PrintAst(const Node &node) {
	std::string out;
	Print(node, out);
	return out;
}

} // namespace vesk::ast
