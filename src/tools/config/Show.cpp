// torvane-config show: the settings, accounts and send-to addresses as text or JSON;
// secrets only as whether they are set.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "config/DataModInOut.h"
#include "platform/DataProtection.h"
#include "tools/config/ConfigTool.h"

namespace configtool {

namespace {

// Whether a secret field holds a value, without leaving a copy behind.
bool PasswordSet(TField& F) {
  // A null field and an empty string both read as not set. The local copy is wiped before
  // returning, so the secret's text is not left behind in freed memory.
  if (F.IsNull()) return false;
  std::string Password = F.AsString();
  const bool Set = !Password.empty();
  platform::WipeString(Password);
  return Set;
}

bool IsSecret(TMemTable& Table, TField& F) { return Table.ProtectedFields.count(F.FieldName()) != 0; }

std::string PasswordState(TField& F) {
  // A sealed value is reported before PasswordSet is consulted, because its content cannot be
  // opened on this machine.
  if (F.IsSealed()) return "(protected on another machine; cannot be opened here)";
  return PasswordSet(F) ? "(set)" : "(not set)";
}

// Null becomes JSON null, while booleans and strings keep their types. Every other column type is
// emitted through AsInteger.
nlohmann::ordered_json FieldJson(TField& F) {
  if (F.IsNull()) return nullptr;
  switch (F.DataType()) {
    case TFieldType::ftBoolean: return F.AsBoolean();
    case TFieldType::ftString: return F.AsString();
    default: return F.AsInteger();
  }
}

nlohmann::ordered_json RowJson(TMemTable& Table) {
  nlohmann::ordered_json Row = nlohmann::ordered_json::object();
  for (int I = 0; I < Table.FieldCount(); ++I) {
    TField& F = Table.Fields(I);
    // A secret column never puts its value into the JSON. Pop3Password, for example, becomes
    // "Pop3PasswordSet": true/false, plus "Pop3PasswordUnreadable": true when the value is sealed.
    if (IsSecret(Table, F)) {
      Row[F.FieldName() + "Set"] = PasswordSet(F);
      if (F.IsSealed()) Row[F.FieldName() + "Unreadable"] = true;
      continue;
    }
    Row[F.FieldName()] = FieldJson(F);
  }
  return Row;
}

// Skip names the id column, which is left out because the caller's section header already shows
// it. Secrets print only their state, and every other value passes through Printable.
void PrintRow(TMemTable& Table, const char* Skip) {
  for (int I = 0; I < Table.FieldCount(); ++I) {
    TField& F = Table.Fields(I);
    if (F.FieldName() == Skip) continue;
    std::cout << "  " << F.FieldName() << "="
              << (IsSecret(Table, F) ? PasswordState(F) : Printable(F.AsString())) << "\n";
  }
}

}  // namespace

int Show(TDmInOut& M, bool Json) {
  if (Json) {
    nlohmann::ordered_json Doc;
    Doc["datadir"] = M.DataDir;
    M.dbSystem.First();
    Doc["settings"] = M.dbSystem.IsEmpty() ? nlohmann::ordered_json(nullptr) : RowJson(M.dbSystem);
    Doc["accounts"] = nlohmann::ordered_json::array();
    for (M.dbAccounts.First(); !M.dbAccounts.Eof(); M.dbAccounts.Next()) Doc["accounts"].push_back(RowJson(M.dbAccounts));
    Doc["addresses"] = nlohmann::ordered_json::array();
    for (M.dbSendAddresses.First(); !M.dbSendAddresses.Eof(); M.dbSendAddresses.Next())
      Doc["addresses"].push_back(RowJson(M.dbSendAddresses));
    // Indentation is two spaces and non-ASCII text is kept as it is. The replace handler
    // substitutes invalid UTF-8 in a value instead of letting dump throw.
    std::cout << Doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return ExitOk;
  }
  std::cout << "Data directory: " << Printable(M.DataDir) << "\n\n[Settings]\n";
  M.dbSystem.First();
  // A table with no row prints a single note instead of field lines, and the JSON form of this
  // case is "settings": null.
  if (M.dbSystem.IsEmpty()) std::cout << "  (no settings row: every setting reads as empty)\n";
  else PrintRow(M.dbSystem, "Key");
  for (M.dbAccounts.First(); !M.dbAccounts.Eof(); M.dbAccounts.Next()) {
    std::cout << "\n[Account " << M.dbAccounts.FieldByName("AccountID").AsString() << "]\n";
    PrintRow(M.dbAccounts, "AccountID");
  }
  for (M.dbSendAddresses.First(); !M.dbSendAddresses.Eof(); M.dbSendAddresses.Next()) {
    std::cout << "\n[Address " << M.dbSendAddresses.FieldByName("Key").AsString() << "]\n";
    PrintRow(M.dbSendAddresses, "Key");
  }
  return ExitOk;
}

}  // namespace configtool
