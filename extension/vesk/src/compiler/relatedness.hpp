// Union-find over names (a block's aliases, the primitive variables that tie its filters together): which of them
// the block's filters relate. Internal to compiler/.
#pragma once

#include <map>
#include <set>
#include <string>

namespace vesk::compiler {

class Relatedness {
public:
	std::string Find(const std::string &item) {
		auto it = parent.find(item);
		if (it == parent.end()) {
			parent.emplace(item, item);
			return item;
		}
		std::string root = item;
		while (parent.at(root) != root) {
			root = parent.at(root);
		}
		for (std::string at = item; parent.at(at) != root;) {
			std::string next = parent.at(at);
			parent[at] = root;
			at = next;
		}
		return root;
	}
	void Relate(const std::set<std::string> &items) {
		if (items.empty()) {
			return;
		}
		std::string first = Find(*items.begin());
		for (const auto &item : items) {
			std::string root = Find(item);
			if (root != first) {
				parent[root] = first;
			}
		}
	}

private:
	std::map<std::string, std::string> parent;
};

} // namespace vesk::compiler
