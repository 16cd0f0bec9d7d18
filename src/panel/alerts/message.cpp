/*
 * Turns a store notice into an Alert and serialises alerts into the bodies the two channels send.
 * FromNotice copies the notice's fields, draws a new "alt" id and picks a bilingual title and text
 * by the notice kind. TestAlert builds the settings screen's test message the same way.
 * WebhookBody encodes the whole Alert through its JSON schema, while TelegramBody builds a
 * sendMessage object from the title and text alone.
 */
#include "panel/alerts/message.h"

#include "common/crypto.h"

namespace fm::panel::alerts {
namespace {

// Shows the id alone when there is no name; the name "edge" with the id "n1" gives "edge (n1)".
std::string named(const std::string& name, const std::string& id) {
  if (name.empty()) return id;
  return name + " (" + id + ")";
}

}  // namespace

// Each call draws a new random id, so the same notice turned into an alert twice gives two
// different ids.
Alert FromNotice(const StoreNotice& n) {
  Alert a;
  a.id = RandomID("alt");
  a.event = n.kind;
  a.node_id = n.node_id;
  a.node_name = n.node_name;
  a.rule_id = n.rule_id;
  a.rule_name = n.rule_name;
  a.detail = n.detail;
  a.at = n.at;
  const std::string node = named(n.node_name, n.node_id);
  const std::string rule = named(n.rule_name, n.rule_id);
  // The time is formatted once and shared by every kind that prints it.
  const std::string when = n.at.Format();
  if (n.kind == "node.offline") {
    // An empty detail means no heartbeat was ever recorded, shown as "never".
    const std::string last = n.detail.empty() ? "从未 (never)" : n.detail;
    a.title = "【FerryMesh】节点离线 / Node offline: " + node;
    a.text = "节点 " + node + " 已超过 90 秒没有心跳。\n最后心跳 (last heartbeat): " + last +
             "\nNode " + node +
             " sent no heartbeat for more than 90 seconds.\n时间 (time): " + when;
  } else if (n.kind == "node.online") {
    a.title = "【FerryMesh】节点恢复在线 / Node back online: " + node;
    // Unlike the other kinds, this text ends with the last heartbeat and carries no time line.
    a.text = "节点 " + node + " 已恢复心跳。\nNode " + node +
             " is sending heartbeats again.\n最后心跳 (last heartbeat): " + n.detail;
  } else if (n.kind == "rule.error") {
    a.title = "【FerryMesh】规则应用失败 / Rule failed to apply: " + rule;
    a.text = "节点 " + node + " 上的规则 " + rule + " 应用失败。\nRule " + rule +
             " failed on node " + node + ".\n错误 (error): " + n.detail + "\n时间 (time): " + when;
  } else if (n.kind == "rule.target_down") {
    a.title = "【FerryMesh】规则目标不可达 / Rule target down: " + rule;
    // For the target kinds the detail names the target and is placed inside the sentence instead
    // of after it.
    a.text = "节点 " + node + " 上的规则 " + rule + " 的目标 " + n.detail +
             " 健康检查失败，新连接不再发往它。\nA target of rule " + rule + " on node " + node +
             " failed its health checks; new connections no longer go to it.\n时间 (time): " + when;
  } else if (n.kind == "rule.target_up") {
    a.title = "【FerryMesh】规则目标已恢复 / Rule target back up: " + rule;
    a.text = "节点 " + node + " 上的规则 " + rule + " 的目标 " + n.detail +
             " 已恢复，重新接收新连接。\nA target of rule " + rule + " on node " + node +
             " passes its health checks again and takes new connections.\n时间 (time): " + when;
  } else if (n.kind == "firewall.rollback") {
    a.title = "【FerryMesh】严格防火墙已回滚 / Strict firewall rolled back: " + node;
    a.text = "节点 " + node + " 的严格防火墙已自动回滚。\nThe strict firewall of node " + node +
             " was rolled back.\n详情 (detail): " + n.detail + "\n时间 (time): " + when;
  } else if (n.kind == "rule.quota_exceeded") {
    a.title = "【FerryMesh】规则流量配额已用完 / Rule traffic quota used up: " + rule;
    a.text = "节点 " + node + " 上的规则 " + rule + " 已用完流量配额，已停止下发。\nRule " + rule +
             " on node " + node + " used up its traffic quota and is no longer delivered.\n" +
             n.detail + "\n时间 (time): " + when;
  } else if (n.kind == "user.quota_exceeded") {
    // This kind names the user by the notice's rule_name field, with no id beside it.
    a.title = "【FerryMesh】用户流量配额已用完 / User traffic quota used up: " + n.rule_name;
    a.text = "用户 " + n.rule_name + " 已用完流量配额，其全部规则已停止下发。\nUser " +
             n.rule_name +
             " used up their traffic quota; none of their rules is delivered any more.\n" +
             n.detail + "\n时间 (time): " + when;
  } else if (n.kind == "account.totp_locked") {
    // The title names neither a node nor a rule; what the notice knows is only in detail.
    a.title = "【FerryMesh】两步验证码错误过多 / Too many wrong second-factor codes";
    a.text =
        "账户的两步验证码错误次数过多，已暂停登录。\nAn account's sign-ins are paused after "
        "too many wrong second-factor codes.\n" +
        n.detail + "\n时间 (time): " + when;
  } else {
    // An unknown kind still yields an alert: the kind itself is the title and the detail,
    // unchanged, is the whole text.
    a.title = "【FerryMesh】" + n.kind;
    a.text = n.detail;
  }
  return a;
}

// A test alert has no node or rule fields and the event "test".
Alert TestAlert(const Time& now) {
  Alert a;
  a.id = RandomID("alt");
  a.event = "test";
  a.at = now;
  a.title = "【FerryMesh】测试告警 / Test alert";
  a.text =
      "这是一条来自 FerryMesh 面板的测试消息，告警通道工作正常。\nThis is a test message from the "
      "FerryMesh panel: the alert channel works.\n时间 (time): " +
      now.Format();
  return a;
}

std::string WebhookBody(const Alert& a) {
  // If encoding fails the receiver still gets a valid, empty JSON object.
  auto text = json::Encode(a);
  return text ? *text : std::string("{}");
}

// The message text is the title, a blank line, then the body; link previews are turned off.
std::string TelegramBody(const Alert& a, const std::string& chat_id) {
  json::Writer w;
  w.BeginObject();
  w.Key("chat_id");
  w.String(chat_id);
  w.Key("disable_web_page_preview");
  w.Bool(true);
  w.Key("text");
  w.String(a.title + "\n\n" + a.text);
  w.EndObject();
  return w.Take();
}

}  // namespace fm::panel::alerts
