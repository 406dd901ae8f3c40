/*
 * Holds the one signer the vault fuzz target trusts, as a host name and two public keys in text
 * form. The target puts them into a signer table under the id "f0" and looks that table up by the
 * same host, so the three constants are used together. The target calls value() on the decoded
 * result, so keys that gave no signer would end in an exception there and not in a skipped check.
 * The constants have internal linkage, so several source files can include this header without
 * clashing definitions.
 */
#pragma once

// The pinned signer of the vault fuzz target's seeds, "f0": its Ed25519 and ML-DSA-65 public
// keys in unpadded base64url, from the seeds SHA-256("tessary fuzz vault signer f0 ed25519")
// and SHA-256("tessary fuzz vault signer f0 mldsa65"). The seeds "keys_document_signed" (a
// transition from f0 to f1 with the same keys) and "intake_statement_signed" carry signatures
// an independent signer made with them.
namespace tessary::agent_vault::fuzz {

// The name ends in "invalid", a top-level domain reserved for names that must not resolve, so it
// cannot coincide with a real service host. It serves as both the table's key and the lookup's
// argument.
constexpr char kSignerHost[] = "vault-fuzz.invalid";
// An Ed25519 public key is 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters,
// the last carrying 4 bits of the key and 2 unused ones.
constexpr char kSignerEd25519[] = "N0Z2_jhrfHRsYTrt5APm3ONVux6U_9vMXgy-7qxrokI";
// The pieces below are joined into one string by the compiler, so a stray comma, space or lost
// piece would change the key. An ML-DSA-65 public key is 1,952 bytes, which makes 2,603
// characters: 29 pieces of 88 and a last one of 51. The signed seeds belong to exactly these keys,
// so a new key here calls for seeds signed anew.
constexpr char kSignerMlDsa65[] =
    "h2FIuXe7P7xEABrC9AWA40cHU-Z65zlkrIJ-ShBmTdUqj423umWFC5vnUg1sH34jTc_DAbQAyr5HLohwypopxpAE"
    "hVt2eFoLMbxl3eohDDq9E1COT-yDrYGTvsVUauwGKaLmrhEzqw3iRYCMXDOKUpDBwY74_0HE_QqAX4IRuDMOsEDH"
    "U3XDdDWJVsA60V4MmHwI9CrK6X5LM2il3-46b-sCOypE7McxiQxoTaVpWb3zIZltvCKXG0_S39IcjQb1RLbuuX6c"
    "BY0ptqKYunTjWnhixAJbgcsl11zdznLAPlyMm8IauJC3J9dhU76_KYrkiRwqdjwW325-dRhIsB8OZu4VV4RMzClx"
    "aLo0wGrKRymJccwMR95hI5hR8tl8MOku7LGe06uf8vME9kBFyH73anzEi0UuFPHAzxrx_pEcUDrvBmhvVPbhpHou"
    "Er3fPk_OANtttfjifwX1wecZrg2NhefN4OrOKxjtYx8DrHvgLk6DOvXO9QpfrYuIU6A7hhvqqOHT6TrqvFq9Zo-n"
    "KUV81W3f-xBZ9CJmXMbSMF3dEqZYD1lWRPjtZFnimgPqr5tL3PMUVgu1up2M7_gecXksbqQPCSbo6ind2zR3HA_S"
    "ZUVbiN5Sn4jD905QNc8j_CchJT5-l3-y6n-_fmufMYzNpDJ_juTfQ-TeGH99wXfGo8883MBjeIcWG6HVWpNxo3Rd"
    "l2PEUKeBimHOR4cohHlKFFYOPUpqacNOmGpoNoSdsPYFAcWF2u2TZVrtoOeFICLIQW8q8rSqcC5LzmbdIfFMEaHL"
    "kSTYKiPciiZvDJcvPDzaYofk_07RTCD5SMtliIGlAsDQkOoVLDNhbzPryxFGDxJapzm_8zcLf45ymxa2ySyyEats"
    "djgms4ai7_vBscGSajyDGvCH4A1KltBID5TcKqfmLKOI6yzcS5xI36TKp7bliFbeoLt15gYwRhNUua2A0b1aHdf0"
    "M7vIV7zbavDKaQp8DbOoWBvsrzfpKXJvduqS8IPTkZpNHn4ZSrAMeyW0dnPcECpvyNZEk8s8ZzkHcWTFEAmJxQk_"
    "RS9AoChDGBXrK_SnWlXsIaSzNRaaFiF7g_ahZmXiYhVcl5mhscPJgx2WJbbkK-UjRZBRrPXb-7WOIxvbsebABdr3"
    "7taF6teR4bQhAc3jIk-kUEHl64qyL76JGpUfqtssDsfA3XsvLnNZwa9Ec57plVOE31VcHqgFSNSIyDpzhCxkMYpt"
    "iDPXjDeOc9dMDLAS_WVxcnRiZV_z1tFdnt-dymr6HhvsJk1hrWDKSVlCu05G_Tip4LCIeyidHz26YyXqkWJiHrr5"
    "BfsyzJ3mibqArmYxz7Zp5lspxRhXKKqqJKq0lj46SMpDq9ndhdqPm3VnxhzrfhLXrBaMahdn846JsNuQBhn9oLfk"
    "QHkfEAAq-B_tqZUzpRVqkTAMrUPzdT2vcF9TStyoYJ4lqcaIU7sJqW66mA45pbhgG4GsFozUbbdeZj4B_3H3n3lG"
    "4RN5VMhJ2aIgvEDa7EnnggfB00-yn7EjMrIX9pIIskVazpnJpOVj-8QNBIp8YUVO6RbQGSqHNStv0fYpTxe0uLv0"
    "NoBGl8omBLi9g4_06l1pY6EeTv962v15tpTfirQ1xMBkPUzqsagMWK3GjrwGVdDUiJBXo_XeYeTB22KFIrS8ebz1"
    "Uw_Uu5-hh5H5fDw22WKDAp87tWkQX0toh_w1OVqItHOYYfS7bsV5C7puJUbAYy121fqBy8j5NLifC0sGTg0QyXHu"
    "VOMYGQCZBs3ml-5pftofzmX8UczSVL2jfsaBPlrVlcwFWoOHG4j84E7oYnoOd5Ao0kSqGSglrGII8iyIQ4USAHMR"
    "ieDli8CcKwz8N97Qe-T3Ego4QWFgO7IlT9Fr4j7O0bwCJ0OjWzzim7llFNoC69T9Ryd_zMgBT2LXrfZZecG2ZGvF"
    "z7wHrYS0LBhxQe3Z5ZzSPcn_LcJxXx0XYeH0jYEmKMrig1wn3cej7_6I_FGFbHxU6BMcH4-vdYR14aHvKE3JNN1G"
    "8Brb0qPdQBnW_j6Jx78ol8monzctVy8ZyFtqv1BclGJUKUcgpt3vl5UCymg4WkOxppNM2WrcoU7XZgFdbN6rWIvc"
    "ak0nO1BQkm3-o1Oryl4ujWMf234h7wUhJWd2MRlEh6H0Qdhp8J4IPPlXnJF5OHgI0mEf5nEOU-jJzIdi4fUtI3K3"
    "01SWA1nOH1Y91PZGEiir0VLWDV7u3lcHcA2-9BqSiZE4_hckogfYMKcUVLmNaSlgfQ060eLcntKCzZ36LSQ6VV8f"
    "kVko2vf2Rvv7xPVH4j_x3H-RnGt51c-2-BuXZtwCmKTfnvU5NqVZX4QQKyWgO6nNkzqR2_IA1_oeQ6r9rHO1bag1"
    "JUzNMgOlREbHI1EZ1gsuh9OHqeMUOjpz8gNQV23weuLpsfXnUylNktzTqVQFglajKEroW4wu_zjcWMXFNqUuRd5-"
    "xtuhToDSj3MyoSJYRM5m1ncUUbfy8dgw2cxeA9x4US8SNVy4iEoILEKG8TVAlu1DPDBW3k2pQl1inWkst7HKAhNU"
    "cuSdQGboDcZliQ0qtwcT-ZkD9PuxpV54VSwfXSfKOSo4QfcvFn8";

}  // namespace tessary::agent_vault::fuzz
