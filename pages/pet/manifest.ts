// The pet package description announced to host pages. The same facts are published as
// pet-packages/nubo/manifest.json; a test keeps the two identical, member order included.

import {
  ACTIVITIES,
  DEFAULT_RUNTIME_STATE,
  MOODS,
  SCALE_MAX,
  SCALE_MIN,
  type RuntimeState,
} from "./runtime-state";

export interface EditableProp {
  key: keyof RuntimeState;
  label: string;
  type: "enum" | "color" | "number" | "string" | "boolean";
  options?: string[];
  min?: number;
  max?: number;
  step?: number;
  description: string;
}

export interface PetManifest {
  id: string;
  slug: string;
  name: string;
  version: string;
  description: string;
  entryPath: string;
  protocolVersion: number;
  recommendedSize: { width: number; height: number };
  defaults: RuntimeState;
  editableProps: EditableProp[];
}

/** CSS pixels; the renderer's canvas size. */
export const RECOMMENDED_SIZE: Readonly<{ width: number; height: number }> = Object.freeze({
  width: 150,
  height: 184,
});

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null) {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

export const PET_MANIFEST: Readonly<PetManifest> = deepFreeze({
  id: "nubo.pet.canvas",
  slug: "nubo",
  name: "浮灵",
  version: "1.0.0",
  description: "nubo（浮灵）透明水母桌宠，适合 iframe/canvas 嵌入和对话式调参。",
  entryPath: "/embed/nubo/",
  protocolVersion: 1,
  recommendedSize: { ...RECOMMENDED_SIZE },
  defaults: { ...DEFAULT_RUNTIME_STATE },
  editableProps: [
    {
      key: "activity",
      label: "动作",
      type: "enum",
      options: [...ACTIVITIES],
      description: "控制水母当前的漂浮节奏和摆动强度。",
    },
    {
      key: "mood",
      label: "情绪",
      type: "enum",
      options: [...MOODS],
      description: "通过色温和运动细节调整情绪感受。",
    },
    {
      key: "accentColor",
      label: "主色",
      type: "color",
      description: "主发光色，建议使用浅色系以保持透明感。",
    },
    {
      key: "scale",
      label: "缩放",
      type: "number",
      min: SCALE_MIN,
      max: SCALE_MAX,
      step: 0.05,
      description: "用于适配不同画布卡片尺寸。",
    },
    {
      key: "soundEnabled",
      label: "启用音效",
      type: "boolean",
      description: "点击后播放双气泡浅水尾音。",
    },
    {
      key: "ambientParticles",
      label: "环境粒子",
      type: "boolean",
      description: "控制画布周围的轻微漂浮粒子。",
    },
    {
      key: "label",
      label: "标签",
      type: "string",
      description: "可选的小标签，适合画布内的临时命名或说明。",
    },
  ],
} satisfies PetManifest);

/** A fresh, mutable copy for handing to another party; the constant itself never leaves. */
export function manifestCopy(): PetManifest {
  return structuredClone(PET_MANIFEST) as PetManifest;
}
