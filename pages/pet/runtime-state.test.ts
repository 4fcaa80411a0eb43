import { describe, expect, test } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import {
  ACCENT_PATTERN,
  ACTIVITIES,
  DEFAULT_RUNTIME_STATE,
  LABEL_MAX_UNITS,
  MOODS,
  SCALE_MAX,
  SCALE_MIN,
  mergeRuntimeState,
  normalizeRuntimeState,
  parseFlag,
  readQueryNumber,
  roundToHundredths,
  runtimeStateFromQuery,
  type RuntimeState,
} from "./runtime-state";
import { PET_MANIFEST, RECOMMENDED_SIZE, manifestCopy } from "./manifest";

const D = DEFAULT_RUNTIME_STATE;
const with_ = (over: Partial<RuntimeState>): RuntimeState => ({ ...D, ...over });
const cjk60 = "水".repeat(30) + "母".repeat(30);

// [name, operation, expected]: every way an input reaches a RuntimeState, in one table.
const cases: [string, () => RuntimeState, RuntimeState][] = [
  ["nothing", () => normalizeRuntimeState(), D],
  ["empty record", () => normalizeRuntimeState({}), D],
  ["not a record", () => normalizeRuntimeState("walk"), D],
  ["an array", () => normalizeRuntimeState(["walk"]), D],
  [
    "valid words",
    () => normalizeRuntimeState({ activity: "talk", mood: "excited" }),
    with_({ activity: "talk", mood: "excited" }),
  ],
  ["activity in capitals", () => normalizeRuntimeState({ activity: "Walk" }), D],
  ["mood outside the list", () => normalizeRuntimeState({ mood: "angry" }), D],
  ["inherited member name", () => normalizeRuntimeState({ activity: "constructor" }), D],
  [
    "colour trimmed, case kept",
    () => normalizeRuntimeState({ accentColor: " \t#A7F4CF\u3000" }),
    with_({ accentColor: "#A7F4CF" }),
  ],
  [
    "three digits kept short",
    () => normalizeRuntimeState({ accentColor: "#ABC" }),
    with_({ accentColor: "#ABC" }),
  ],
  ["eight digits", () => normalizeRuntimeState({ accentColor: "#a7f4cf80" }), D],
  ["no leading #", () => normalizeRuntimeState({ accentColor: "a7f4cf" }), D],
  ["not hexadecimal", () => normalizeRuntimeState({ accentColor: "#ggg" }), D],
  ["colour not text", () => normalizeRuntimeState({ accentColor: 0xff0000 }), D],
  ["U+180E is not white space", () => normalizeRuntimeState({ accentColor: "#abc\u180e" }), D],
  [
    "U+FEFF and U+205F are",
    () => normalizeRuntimeState({ accentColor: "\ufeff#abc\u205f" }),
    with_({ accentColor: "#abc" }),
  ],
  ["scale above", () => normalizeRuntimeState({ scale: 3 }), with_({ scale: 2.4 })],
  ["scale below", () => normalizeRuntimeState({ scale: 0.1 }), with_({ scale: 0.6 })],
  ["scale rounded", () => normalizeRuntimeState({ scale: 1.234 }), with_({ scale: 1.23 })],
  ["scale exact tie up", () => normalizeRuntimeState({ scale: 1.125 }), with_({ scale: 1.13 })],
  ["scale just below a tie", () => normalizeRuntimeState({ scale: 1.005 }), with_({ scale: 1 })],
  ["scale as text", () => normalizeRuntimeState({ scale: "2" }), D],
  ["scale NaN", () => normalizeRuntimeState({ scale: NaN }), D],
  ["scale +Infinity", () => normalizeRuntimeState({ scale: Infinity }), with_({ scale: 2.4 })],
  ["scale -Infinity", () => normalizeRuntimeState({ scale: -Infinity }), with_({ scale: 0.6 })],
  ["flags as text", () => normalizeRuntimeState({ soundEnabled: "false", ambientParticles: 0 }), D],
  [
    "flags as booleans",
    () => normalizeRuntimeState({ soundEnabled: false, ambientParticles: false }),
    with_({ soundEnabled: false, ambientParticles: false }),
  ],
  [
    "label trimmed",
    () => normalizeRuntimeState({ label: "  hello \n" }),
    with_({ label: "hello" }),
  ],
  [
    "label cut to 48 units",
    () => normalizeRuntimeState({ label: cjk60 }),
    with_({ label: cjk60.slice(0, 48) }),
  ],
  ["label not text", () => normalizeRuntimeState({ label: 5 }), D],
  [
    "other members dropped",
    () => normalizeRuntimeState({ extra: 1, mood: "happy" }),
    with_({ mood: "happy" }),
  ],

  [
    "merge keeps unmentioned",
    () => mergeRuntimeState(with_({ mood: "sleepy", scale: 2 }), { activity: "walk" }),
    with_({ mood: "sleepy", scale: 2, activity: "walk" }),
  ],
  [
    "merge invalid -> default",
    () => mergeRuntimeState(with_({ accentColor: "#ff0000" }), { accentColor: "red" }),
    D,
  ],
  [
    "merge undefined member -> default",
    () => mergeRuntimeState(with_({ mood: "happy" }), { mood: undefined }),
    D,
  ],
  ["merge scale as text", () => mergeRuntimeState(with_({ scale: 2 }), { scale: "1.5" }), D],
  [
    "merge missing patch",
    () => mergeRuntimeState({ scale: 9, label: " x " }),
    with_({ scale: 2.4, label: "x" }),
  ],
  [
    "merge non-record patch",
    () => mergeRuntimeState(with_({ mood: "happy" }), "talk"),
    with_({ mood: "happy" }),
  ],
  [
    "merge other name only",
    () => mergeRuntimeState(with_({ mood: "grumpy" }), { other: 1 }),
    with_({ mood: "grumpy" }),
  ],
  [
    "replace from defaults",
    () => mergeRuntimeState(D, { mood: "happy" }),
    with_({ mood: "happy" }),
  ],
  [
    "merge __proto__ patch",
    () => mergeRuntimeState(D, JSON.parse('{"__proto__": {"mood": "happy"}}')),
    D,
  ],

  ["query: empty", () => runtimeStateFromQuery(""), D],
  [
    "query: words",
    () => runtimeStateFromQuery("?activity=think&mood=sleepy"),
    with_({ activity: "think", mood: "sleepy" }),
  ],
  [
    "query: first value counts",
    () => runtimeStateFromQuery("mood=happy&mood=grumpy"),
    with_({ mood: "happy" }),
  ],
  ["query: empty scale", () => runtimeStateFromQuery("scale="), with_({ scale: 0.6 })],
  ["query: blank scale", () => runtimeStateFromQuery("scale=%20%20"), with_({ scale: 0.6 })],
  ["query: scale abc", () => runtimeStateFromQuery("scale=abc"), D],
  ["query: scale 1.5", () => runtimeStateFromQuery("scale=1.5"), with_({ scale: 1.5 })],
  ["query: scale exponent", () => runtimeStateFromQuery("scale=+15e-1"), with_({ scale: 1.5 })],
  ["query: scale hex", () => runtimeStateFromQuery("scale=0x2"), D],
  ["query: scale Infinity", () => runtimeStateFromQuery("scale=Infinity"), D],
  [
    "query: color",
    () => runtimeStateFromQuery("color=%23ff0000"),
    with_({ accentColor: "#ff0000" }),
  ],
  [
    "query: accentColor",
    () => runtimeStateFromQuery("accentColor=%23f00"),
    with_({ accentColor: "#f00" }),
  ],
  [
    "query: empty color hides accentColor",
    () => runtimeStateFromQuery("color=&accentColor=%23ff0000"),
    D,
  ],
  ["query: sound TRUE", () => runtimeStateFromQuery("sound=TRUE"), D],
  ["query: sound off", () => runtimeStateFromQuery("sound=off"), with_({ soundEnabled: false })],
  ["query: sound FALSE", () => runtimeStateFromQuery("sound=FALSE"), D],
  [
    "query: particles 0",
    () => runtimeStateFromQuery("particles=0"),
    with_({ ambientParticles: false }),
  ],
  ["query: label a+b", () => runtimeStateFromQuery("label=a+b"), with_({ label: "a b" })],
  [
    "query: label escapes",
    () => runtimeStateFromQuery("label=%E6%B5%AE%E7%81%B5%20"),
    with_({ label: "浮灵" }),
  ],
  [
    "query: parsed params",
    () => runtimeStateFromQuery(new URLSearchParams("activity=walk")),
    with_({ activity: "walk" }),
  ],
];

describe("RuntimeState", () => {
  test.each(cases)("%s", (_name, run, expected) => {
    const state = run();
    expect(state).toEqual(expected);
    expect(Object.keys(state)).toEqual(Object.keys(D));
  });

  test("the default record is frozen", () => {
    expect(Object.isFrozen(D)).toBe(true);
  });

  test.each([
    [1.125, 1.13],
    [1.005, 1],
    [2.675, 2.67],
    [1.115, 1.11],
    [0.125, 0.13],
    [-1.125, -1.12],
    [-1.005, -1],
    [-0.375, -0.37],
    [7, 7],
  ])("two-decimal rounding of %d", (x, want) => {
    expect(roundToHundredths(x)).toBe(want);
  });

  test.each([
    ["", 0],
    [" \u00a0", 0],
    ["1.5", 1.5],
    ["-2", -2],
    [".5", 0.5],
    ["1e1", 10],
    ["0x10", NaN],
    ["Infinity", NaN],
    ["1,5", NaN],
    ["1.5px", NaN],
  ])("query number %j", (text, want) => {
    expect(readQueryNumber(text)).toBe(want);
  });

  test.each([
    ["1", true],
    ["true", true],
    ["on", true],
    ["0", false],
    ["false", false],
    ["off", false],
    ["On", undefined],
    ["yes", undefined],
    ["", undefined],
    [null, undefined],
  ] as const)("parseFlag(%j)", (value, want) => {
    expect(parseFlag(value)).toBe(want);
  });
});

describe("PetManifest", () => {
  const root = resolve(__dirname, "../../pet-packages/nubo");
  const readJson = (name: string) => JSON.parse(readFileSync(resolve(root, name), "utf8"));

  test("copies are fresh and deep", () => {
    const a = manifestCopy();
    const b = manifestCopy();
    expect(a).toEqual(PET_MANIFEST);
    expect(a).not.toBe(b);
    for (const key of ["defaults", "recommendedSize", "editableProps"] as const)
      expect(a[key]).not.toBe(b[key]);
    a.editableProps[0].options!.push("swim");
    a.defaults.mood = "happy";
    expect(manifestCopy()).toEqual(PET_MANIFEST);
    expect(PET_MANIFEST.defaults).toEqual(D);
    expect(PET_MANIFEST.recommendedSize).toEqual(RECOMMENDED_SIZE);
    expect(() => {
      (PET_MANIFEST.editableProps as { label: string }[])[0].label = "x";
    }).toThrow();
  });

  test("manifest.json publishes the built-in manifest, member order included", () => {
    expect(JSON.stringify(readJson("manifest.json"))).toBe(JSON.stringify(PET_MANIFEST));
  });

  test("runtime-schema.json describes RuntimeState, member order included", () => {
    const expected = {
      $schema: "https://json-schema.org/draft/2020-12/schema",
      $id: "https://nubo.example.com/schemas/nubo-runtime.json",
      title: "nubo 浮灵 Runtime State",
      type: "object",
      additionalProperties: false,
      properties: {
        activity: { type: "string", enum: [...ACTIVITIES] },
        mood: { type: "string", enum: [...MOODS] },
        accentColor: { type: "string", pattern: ACCENT_PATTERN },
        scale: { type: "number", minimum: SCALE_MIN, maximum: SCALE_MAX },
        soundEnabled: { type: "boolean" },
        ambientParticles: { type: "boolean" },
        label: { type: "string", maxLength: LABEL_MAX_UNITS },
      },
    };
    expect(JSON.stringify(readJson("runtime-schema.json"))).toBe(JSON.stringify(expected));
    expect(Object.keys(expected.properties)).toEqual(Object.keys(D));
  });
});
