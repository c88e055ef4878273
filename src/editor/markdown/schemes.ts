// The URI schemes a bare link may start with ("mailto:someone@example.org" in running text).
// One list, so that the grammar, the link handling and the sanitiser's address check agree on
// what counts as an address.

/** Registered URI schemes recognised as bare links, lower case. */
export const URI_SCHEMES: ReadonlySet<string> = new Set([
  "about", "acap", "bitcoin", "callto", "cap", "cid", "coap", "crid", "data", "dav", "dict", "dns", "doi", "ed2k", 
  "fax", "feed", "file", "ftp", "ftps", "geo", "git", "go", "gopher", "h323", "http", "https", "iax", "icap", "im", "imap",
  "info", "ipp", "ipps", "irc", "irc6", "ircs", "iris", "isbn", "jabber", "ldap", "ldaps", "magnet", "mailto", "maps", "market",
  "message", "mid", "mms", "modem", "msrp", "msrps", "mtqp", "mupdate", "news", "nfs", "ni", "nih", "nntp", "notes",
  "opaquelocktoken", "pop", "pres", "rtmp", "rtsp", "rtsps", "rtspu", "service", "session", "sftp", "sip", "sips", "sms",
  "snmp", "soap.beep", "soap.beeps", "ssh", "stun", "stuns", "svn", "tag", "tel", "telnet", "tftp",
  "tip", "tn3270", "turn", "turns", "tv", "urn", "vemmi", "vnc", "webcal", "ws", "wss", "xcon", "xcon-userid", "xmpp", "z39.50r",
  "z39.50s",
]);
