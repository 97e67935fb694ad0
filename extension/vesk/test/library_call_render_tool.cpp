// Renders library calls for the Python tests: each input line is a JSON object
// {"name": ..., "args": [{"sql": ..., "text": ..., "number": ...}, ...]}; each output line is
// "OK\t<sql>", "ERROR\t<message>" or "UNKNOWN\t<name>". With --names it prints every name of the allow-list and
// its kind: aggregate, window, condition (a call whose value is BOOLEAN) or scalar.
#include "json_reader.hpp"
#include "library_functions/library_call_sql.hpp"
#include "library_functions/library_function_table.hpp"
#include "library_functions/library_functions.hpp"

#include <iostream>
#include <string>

using namespace vesk::library_functions;

int main(int argc, char **argv) {
	if (argc > 1 && std::string(argv[1]) == "--names") {
		for (const auto &row : LibraryFunctionTable()) {
			const char *kind = row.aggregate ? "aggregate" : row.window ? "window" : row.condition ? "condition" : "scalar";
			std::cout << row.name << "\t" << kind << "\n";
		}
		return 0;
	}
	std::string line;
	while (std::getline(std::cin, line)) {
		try {
			auto request = vesk::testing::ParseJson(line);
			const std::string &name = request.at("name").string;
			auto function = FindLibraryFunction(name);
			if (!function) {
				std::cout << "UNKNOWN\t" << name << "\n";
				continue;
			}
			std::vector<LibraryCallArgument> arguments;
			for (const auto &item : request.at("args").array) {
				LibraryCallArgument argument;
				argument.sql = item.at("sql").string;
				if (item.object.count("text")) {
					argument.text = item.at("text").string;
				}
				if (item.object.count("number")) {
					argument.number = item.at("number").string;
				}
				arguments.push_back(std::move(argument));
			}
			std::string sql = RenderLibraryCall(*function, arguments);
			for (char &c : sql) {
				c = c == '\n' ? ' ' : c;
			}
			std::cout << "OK\t" << sql << "\n";
		} catch (const std::exception &error) {
			std::cout << "ERROR\t" << error.what() << "\n";
		}
	}
	return 0;
}
